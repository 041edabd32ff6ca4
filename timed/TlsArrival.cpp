// SPDX-License-Identifier: MIT
// The TLS layer's reads with the kernel's arrival stamps.
#include "timed/TlsArrival.h"

#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/ArrivalStamp.h"

namespace {

ssize_t Pull(gnutls_transport_ptr_t context, void* buffer, size_t size) {
  TlsReads& reads = *static_cast<TlsReads*>(context);
  const PeekedArrival got = ReceiveArrival(reads.fd, static_cast<char*>(buffer), size, 0);
  if (got.bytes < 0) {
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(reads.session), errno);
    return got.bytes;
  }
  if (got.bytes > 0) reads.latest = got.stamp;
  return got.bytes;
}

// GnuTLS waits through this where it waits at all (its own one reads the transport
// pointer as a descriptor, which it no longer is).
int PullTimeout(gnutls_transport_ptr_t context, unsigned int ms) {
  const TlsReads& reads = *static_cast<const TlsReads*>(context);
  pollfd ready{reads.fd, POLLIN, 0};
  const int timeout =
      ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(std::min(ms, 1u << 30));
  return ::poll(&ready, 1, timeout);
}

}  // namespace

TlsReads* StampTlsReads(MHD_Connection* connection) {
  const MHD_ConnectionInfo* session =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  const MHD_ConnectionInfo* fd =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!session || !session->tls_session || !fd) return nullptr;
  auto* tls = static_cast<gnutls_session_t>(session->tls_session);
  // Refused (some sandboxes and emulators), the reads stay as they were and the
  // request's instant is the service's own reading: what a read would carry then is
  // no stamp to go by.
  if (!AskForStamps(fd->connect_fd, kArrivalStampFlags)) return nullptr;
  auto* reads = new TlsReads{fd->connect_fd, tls, std::nullopt};
  // The sending side stays as the library set it.
  gnutls_transport_ptr_t receiving = nullptr, sending = nullptr;
  gnutls_transport_get_ptr2(tls, &receiving, &sending);
  gnutls_transport_set_ptr2(tls, reads, sending);
  gnutls_transport_set_pull_function(tls, &Pull);
  gnutls_transport_set_pull_timeout_function(tls, &PullTimeout);
  return reads;
}
