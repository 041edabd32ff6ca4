// SPDX-License-Identifier: MIT
// TLS over the service's own non-blocking sockets, with GnuTLS. The session's transport
// is ours: the records GnuTLS has ready go out in one sendmsg, never raising SIGPIPE,
// and reads come in through the stamped receive, so the read that completed a request
// tells when its last record came in.
#include "timed/TlsSession.h"

#include <gnutls/gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

#include "platform/ArrivalStamp.h"

namespace {

// What a step that GnuTLS could not finish waits for.
TlsStep Waiting(gnutls_session_t session) {
  return gnutls_record_get_direction(session) == 1 ? TlsStep::WantWrite : TlsStep::WantRead;
}

bool Again(long long result) {
  return result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED;
}

}  // namespace

// GnuTLS's calls into the socket; the transport pointer is the session.
struct TlsSession::Transport {
  static ssize_t Pull(gnutls_transport_ptr_t context, void* buffer, size_t size) {
    TlsSession& self = *static_cast<TlsSession*>(context);
    for (;;) {
      ssize_t got;
      if (self.m_stamped) {
        const PeekedArrival received =
            ReceiveArrival(self.m_fd, static_cast<char*>(buffer), size, MSG_DONTWAIT);
        got = received.bytes;
        if (got > 0) self.m_latest = received.stamp;
      } else {
        got = ::recv(self.m_fd, buffer, size, MSG_DONTWAIT);
      }
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      gnutls_transport_set_errno(self.m_session, errno);
      return -1;
    }
  }

  // All the records GnuTLS has ready in one call (a handshake's certificate, its
  // signature and its Finished), so they leave in as few packets as the socket allows.
  static ssize_t Push(gnutls_transport_ptr_t context, const giovec_t* parts, int count) {
    const TlsSession& self = *static_cast<const TlsSession*>(context);
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(parts));
    message.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
      const ssize_t sent = ::sendmsg(self.m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      gnutls_transport_set_errno(self.m_session, errno);
      return -1;
    }
  }

  // GnuTLS asks through this where it would wait (a timeout of its own); a session
  // never waits, so it only looks.
  static int PullTimeout(gnutls_transport_ptr_t context, unsigned int) {
    const TlsSession& self = *static_cast<const TlsSession*>(context);
    pollfd ready{self.m_fd, POLLIN, 0};
    return ::poll(&ready, 1, 0);
  }
};
static_assert(sizeof(giovec_t) == sizeof(iovec) &&
              offsetof(giovec_t, iov_base) == offsetof(iovec, iov_base) &&
              offsetof(giovec_t, iov_len) == offsetof(iovec, iov_len));

std::unique_ptr<TlsServerContext> TlsServerContext::Create(const TlsCredentials& credentials,
                                                           std::string* error) {
  std::unique_ptr<TlsServerContext> context(new TlsServerContext);
  int result = gnutls_certificate_allocate_credentials(&context->m_credentials);
  if (result < 0) {
    *error = std::string("cannot set up TLS: ") + gnutls_strerror(result);
    return nullptr;
  }
  const gnutls_datum_t certificate{
      reinterpret_cast<unsigned char*>(const_cast<char*>(credentials.certificate.data())),
      static_cast<unsigned>(credentials.certificate.size())};
  const gnutls_datum_t key{
      reinterpret_cast<unsigned char*>(const_cast<char*>(credentials.key.data())),
      static_cast<unsigned>(credentials.key.size())};
  result = gnutls_certificate_set_x509_key_mem2(context->m_credentials, &certificate, &key,
                                                GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (result < 0) {
    // GnuTLS's words; never the key's bytes.
    *error = std::string("cannot use the TLS certificate with its key: ") + gnutls_strerror(result);
    return nullptr;
  }
  // The defaults a session would take with gnutls_set_default_priority (NORMAL unless
  // the system's GnuTLS configuration says otherwise), parsed here once for all.
  result = gnutls_priority_init2(&context->m_priorities, nullptr, nullptr, 0);
  if (result < 0) {
    *error = std::string("cannot set up the TLS priorities: ") + gnutls_strerror(result);
    return nullptr;
  }
  return context;
}

TlsServerContext::~TlsServerContext() {
  if (m_priorities) gnutls_priority_deinit(m_priorities);
  if (m_credentials) gnutls_certificate_free_credentials(m_credentials);
}

TlsSession::TlsSession(const TlsServerContext& context, int fd) : m_fd(fd) {
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL) < 0) return;
  if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, context.m_credentials) < 0 ||
      gnutls_priority_set(session, context.m_priorities) < 0) {
    gnutls_deinit(session);
    return;
  }
  m_session = session;
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  gnutls_transport_set_ptr(session, this);
  gnutls_transport_set_pull_function(session, &Transport::Pull);
  gnutls_transport_set_pull_timeout_function(session, &Transport::PullTimeout);
  gnutls_transport_set_vec_push_function(session, &Transport::Push);
  // Refused (some sandboxes and emulators), the reads stay plain: what one would carry
  // then is no stamp to go by.
  m_stamped = AskForStamps(fd, kArrivalStampFlags);
}

TlsSession::~TlsSession() {
  if (m_session) gnutls_deinit(m_session);
}

bool TlsSession::Valid() const {
  return m_session != nullptr;
}

TlsStep TlsSession::Handshake() {
  if (!m_session) return TlsStep::Failed;
  // Once done, another gnutls_handshake would ask the client for a new one.
  if (m_handshakeDone) return TlsStep::Done;
  for (;;) {
    const int result = gnutls_handshake(m_session);
    if (result == GNUTLS_E_SUCCESS) {
      m_handshakeDone = true;
      return TlsStep::Done;
    }
    if (Again(result)) return Waiting(m_session);
    // A warning alert leaves the handshake to go on, as GnuTLS has it (and GnuTLS
    // itself gives up on a client that keeps warning).
    if (gnutls_error_is_fatal(result)) return TlsStep::Failed;
  }
}

ssize_t TlsSession::Read(char* buffer, size_t size, TlsStep* step) {
  if (!m_session) {
    *step = TlsStep::Failed;
    return -1;
  }
  for (;;) {
    const ssize_t got = gnutls_record_recv(m_session, buffer, size);
    if (got >= 0) return got;
    if (Again(got)) {
      *step = Waiting(m_session);
      return -1;
    }
    // The client went without its close_notify: gone all the same.
    if (got == GNUTLS_E_PREMATURE_TERMINATION) return 0;
    // A renegotiation is refused (a time client has no use for one) with the
    // connection, as is every fatal error.
    if (got == GNUTLS_E_REHANDSHAKE || gnutls_error_is_fatal(static_cast<int>(got))) {
      *step = TlsStep::Failed;
      return -1;
    }
  }
}

bool TlsSession::Pending() const {
  return m_session && gnutls_record_check_pending(m_session) > 0;
}

ssize_t TlsSession::Write(const char* data, size_t size, TlsStep* step) {
  if (!m_session || (m_written > 0 && size != m_writeSize)) {
    *step = TlsStep::Failed;
    return -1;
  }
  m_writeSize = size;
  // Each call takes at most a record's worth. A record GnuTLS could not send whole
  // stays with it, and the next call finishes it before anything else: handed the rest
  // of the bytes (those of that record first), it counts that record's as taken.
  while (m_written < size) {
    const ssize_t sent = gnutls_record_send(m_session, data + m_written, size - m_written);
    if (sent > 0) {
      m_written += static_cast<size_t>(sent);
      continue;
    }
    if (Again(sent)) {
      *step = Waiting(m_session);
      return -1;
    }
    *step = TlsStep::Failed;
    return -1;
  }
  m_written = 0;
  m_writeSize = 0;
  return static_cast<ssize_t>(size);
}

void TlsSession::Bye() {
  if (!m_session || m_byeSent) return;
  m_byeSent = true;
  // What the socket does not take now is not sent: the caller closes next.
  gnutls_bye(m_session, GNUTLS_SHUT_WR);
}

std::optional<timespec> TlsSession::LatestArrival() const {
  return m_latest;
}
