// SPDX-License-Identifier: MIT
// One connection's TLS on a non-blocking socket, driven as an event loop drives it (a
// step, then a wait on the socket for what the step asked for), against GnuTLS clients
// on the loopback: the handshake, requests read whole with their arrival stamps,
// answers written whole however little the socket takes at a time, the ways a client
// goes away, and a client that speaks no TLS.
#include "timed/TlsSession.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"
#include "support/RefusedStamps.h"
#include "timed/Listener.h"
#include "timed/RawHttp.h"
#include "timed/TlsCredentials.h"
#include "timed/TlsTestKit.h"

namespace {

using rawhttp::Instant;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Room for a loaded machine, not a speed goal: a step that waits this long has stalled.
constexpr int kPatienceMs = 5000;

// A TCP connection on the loopback: the client's end blocking, the service's end
// non-blocking, as the event loop has it.
struct Connection {
  rawhttp::Socket client;
  UniqueFd server;
};

Connection Connect() {
  Connection connection;
  std::string error;
  const UniqueFd listener = OpenListener({"127.0.0.1", 0}, 4, &error);
  if (!listener.Valid()) {
    ADD_FAILURE() << error;
    return connection;
  }
  connection.client = rawhttp::Connect(BoundPort(listener.Get()));
  pollfd waiting{listener.Get(), POLLIN, 0};
  if (::poll(&waiting, 1, kPatienceMs) == 1)
    connection.server.Reset(
        ::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  EXPECT_TRUE(connection.client.Valid() && connection.server.Valid());
  return connection;
}

// How a driven step came out, and how often it waited on the way.
struct Driven {
  TlsStep last = TlsStep::Failed;
  int readWaits = 0;
  int writeWaits = 0;
};

// Takes `step` until it is done or fails, waiting on fd for what it wants between two;
// past kPatienceMs it stops with the latest want.
template <typename Step>
Driven Drive(int fd, Step step) {
  Driven driven;
  const auto end = steady_clock::now() + milliseconds(kPatienceMs);
  for (;;) {
    driven.last = step();
    if (driven.last == TlsStep::Done || driven.last == TlsStep::Failed) return driven;
    const bool reading = driven.last == TlsStep::WantRead;
    ++(reading ? driven.readWaits : driven.writeWaits);
    const auto left = std::chrono::duration_cast<milliseconds>(end - steady_clock::now());
    if (left.count() <= 0) return driven;
    pollfd ready{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
}

// The client's end on a thread of its own: its handshake, then `after` with it.
template <typename After>
auto ClientThread(rawhttp::Socket socket, const std::string& trusted, After after) {
  return std::async(std::launch::async,
                    [socket = std::move(socket), &trusted, after = std::move(after)]() mutable {
                      tlstest::Client client(std::move(socket), trusted);
                      return after(client);
                    });
}

// The first flight of a GnuTLS client with its default priorities, as it would send it.
std::string ClientHello() {
  struct Capture {
    gnutls_session_t session = nullptr;
    std::string sent;
  } capture;
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != 0) return {};
  if (gnutls_init(&capture.session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) == 0) {
    gnutls_set_default_priority(capture.session);
    gnutls_credentials_set(capture.session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_transport_set_ptr(capture.session, &capture);
    gnutls_transport_set_push_function(
        capture.session, [](gnutls_transport_ptr_t to, const void* data, size_t size) {
          static_cast<Capture*>(to)->sent.append(static_cast<const char*>(data), size);
          return static_cast<ssize_t>(size);
        });
    gnutls_transport_set_pull_function(
        capture.session, [](gnutls_transport_ptr_t from, void*, size_t) {
          gnutls_transport_set_errno(static_cast<Capture*>(from)->session, EAGAIN);
          return ssize_t{-1};
        });
    gnutls_handshake(capture.session);
    gnutls_deinit(capture.session);
  }
  gnutls_certificate_free_credentials(credentials);
  return capture.sent;
}

// The client's end of its stream, however much of the service's bytes it left unread:
// a FIN.
void EndStream(int fd) {
  ::shutdown(fd, SHUT_WR);
}

// Makes closing fd reset the connection.
void ResetOnClose(int fd) {
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_pair.certificate.empty());
    TlsCredentials credentials;
    credentials.certificate = m_pair.certificate;
    credentials.key = m_pair.key;
    std::string error;
    m_context = TlsServerContext::Create(credentials, &error);
    ASSERT_NE(m_context, nullptr) << error;
  }

  // The session's handshake against a client on its own thread; the client, its
  // handshake done (or failed: Ready), once both are through.
  tlstest::Client Handshake(Connection& connection, TlsSession& session, Driven* driven) {
    auto client = ClientThread(std::move(connection.client), m_pair.certificate,
                               [](tlstest::Client& done) { return std::move(done); });
    *driven = Drive(connection.server.Get(), [&] { return session.Handshake(); });
    return client.get();
  }

  const tlstest::Pair m_pair = tlstest::MakePair();
  std::unique_ptr<TlsServerContext> m_context;
};

// The handshake waits for the client's flights and is done; each request is read whole,
// the rest of a record coming from the session with no wait on the socket; its stamp,
// where the kernel grants stamps, lies between its sending and its reading, and there is
// none where stamps are refused (never the seam's planted one). Answers go out whole at
// once, and the close_notify ends the stream after them.
TEST_F(TlsSessionTest, ReadsStampedRequestsAndWritesTheirAnswers) {
  for (const StampCase& c : kStampCases) {
    SCOPED_TRACE(c.name);
    std::optional<RefusedStamps> refused;
    if (c.refusal) refused.emplace(*c.refusal);
    Connection connection = Connect();
    const int fd = connection.server.Get();
    TlsSession session(*m_context, fd);
    ASSERT_TRUE(session.Valid());
    Driven handshake;
    tlstest::Client client = Handshake(connection, session, &handshake);
    ASSERT_EQ(handshake.last, TlsStep::Done);
    EXPECT_GT(handshake.readWaits, 0);
    ASSERT_TRUE(client.Ready()) << client.Error();
    EXPECT_EQ(client.PeerCertificate(), tlstest::Der(m_pair.certificate));

    // The kernel stamps a moment after the first socket asks: a few exchanges at most
    // until one is stamped, and each after it by its own record.
    const std::string request = rawhttp::Get("/cgi-bin/timer.pl");
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    int stamped = 0;
    for (int exchange = 0; exchange < 50 && stamped < 3; ++exchange) {
      const timespec sent = rawhttp::RealNow();
      ASSERT_TRUE(client.Send(request));
      std::string got;
      int waitsAfterFirstBytes = 0;
      const Driven read = Drive(fd, [&] {
        for (;;) {
          char piece[7];  // much less than the record
          TlsStep step = TlsStep::Done;
          const ssize_t bytes = session.Read(piece, sizeof piece, &step);
          if (bytes <= 0) {
            if (bytes < 0 && !got.empty()) ++waitsAfterFirstBytes;
            return bytes == 0 ? TlsStep::Failed : step;
          }
          got.append(piece, static_cast<size_t>(bytes));
          if (got.size() >= request.size()) return TlsStep::Done;
          EXPECT_TRUE(session.Pending());
        }
      });
      const timespec wasRead = rawhttp::RealNow();
      ASSERT_EQ(read.last, TlsStep::Done);
      EXPECT_EQ(got, request);
      EXPECT_EQ(waitsAfterFirstBytes, 0);
      EXPECT_FALSE(session.Pending());

      const std::optional<timespec> arrival = session.LatestArrival();
      if (arrival) {
        EXPECT_FALSE(c.refusal) << "a stamp the kernel did not give";
        EXPECT_GE(Instant(*arrival), Instant(sent));
        EXPECT_LE(Instant(*arrival), Instant(wasRead));
        ++stamped;
      } else {
        EXPECT_EQ(stamped, 0) << "a stamped read was followed by one without";
      }

      TlsStep step = TlsStep::Failed;
      ASSERT_EQ(session.Write(answer.data(), answer.size(), &step),
                static_cast<ssize_t>(answer.size()));
      const rawhttp::Answer answered = client.Read(kPatienceMs);
      ASSERT_TRUE(answered.complete);
      EXPECT_EQ(answered.body, "hello");
      if (c.refusal && exchange >= 2) break;
    }
    EXPECT_EQ(stamped, c.refusal ? 0 : 3);

    session.Bye();
    bool closeNotify = false;
    EXPECT_EQ(client.ReadToEnd(kPatienceMs, &closeNotify), "");
    EXPECT_TRUE(closeNotify);
  }
}

// An answer far larger than the socket takes: the first Write wants the socket, and the
// retries with the same bytes finish it; the client gets every byte once, in order, and
// the close_notify after them.
TEST_F(TlsSessionTest, WritesAnAnswerLargerThanTheSocketTakesThroughRetries) {
  Connection connection = Connect();
  const int fd = connection.server.Get();
  // Little room on both sides, so a fraction of the answer fills them.
  const int little = 16384;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &little, sizeof little), 0);
  ASSERT_EQ(::setsockopt(connection.client.Get(), SOL_SOCKET, SO_RCVBUF, &little, sizeof little),
            0);
  TlsSession session(*m_context, fd);
  ASSERT_TRUE(session.Valid());

  struct Received {
    bool ready = false;
    std::string error;
    std::string bytes;
    bool closeNotify = false;
  };
  std::promise<void> go;
  auto client = ClientThread(std::move(connection.client), m_pair.certificate,
                             [started = go.get_future()](tlstest::Client& peer) {
                               Received received{peer.Ready(), peer.Error(), {}, false};
                               // Not reading until the service has found the socket full.
                               started.wait_for(milliseconds(kPatienceMs));
                               received.bytes = peer.ReadToEnd(kPatienceMs, &received.closeNotify);
                               return received;
                             });
  ASSERT_EQ(Drive(fd, [&] { return session.Handshake(); }).last, TlsStep::Done);

  // Each 4-byte word its own index: a byte sent twice or not at all shows.
  std::string answer(1 << 20, '\0');
  for (uint32_t word = 0; word < answer.size() / 4; ++word)
    std::memcpy(answer.data() + 4 * word, &word, 4);
  TlsStep step = TlsStep::Done;
  EXPECT_EQ(session.Write(answer.data(), answer.size(), &step), -1);
  EXPECT_EQ(step, TlsStep::WantWrite);
  // A retry of another length is no retry of this write, and changes nothing.
  EXPECT_EQ(session.Write(answer.data(), answer.size() / 2, &step), -1);
  EXPECT_EQ(step, TlsStep::Failed);
  go.set_value();
  const Driven written = Drive(fd, [&] {
    TlsStep wants = TlsStep::Failed;
    const ssize_t taken = session.Write(answer.data(), answer.size(), &wants);
    if (taken < 0) return wants;
    EXPECT_EQ(taken, static_cast<ssize_t>(answer.size()));
    return TlsStep::Done;
  });
  EXPECT_EQ(written.last, TlsStep::Done);
  pollfd room{fd, POLLOUT, 0};
  ::poll(&room, 1, kPatienceMs);
  session.Bye();

  const Received received = client.get();
  ASSERT_TRUE(received.ready) << received.error;
  EXPECT_EQ(received.bytes.size(), answer.size());
  const auto differ =
      std::mismatch(received.bytes.begin(), received.bytes.end(), answer.begin(), answer.end());
  EXPECT_TRUE(received.bytes == answer)
      << "first different byte at " << (differ.first - received.bytes.begin());
  EXPECT_TRUE(received.closeNotify);
}

// A handshake fails, and its session goes without a leak, when the client speaks plain
// HTTP (at once, the connection still open), or goes away at any point of it.
TEST_F(TlsSessionTest, AHandshakeFailsForAClientThatSpeaksNoTlsOrGoes) {
  enum class End { Open, Fin, Reset };
  struct Case {
    const char* name;
    std::string sent;
    End end;
  };
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 5u);
  const Case cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\n\r\n", End::Open},
      {"gone before a byte", "", End::Fin},
      {"gone within its hello", hello.substr(0, hello.size() / 2), End::Fin},
      {"gone after its hello", hello, End::Fin},
      {"reset after its hello", hello, End::Reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection = Connect();
    const int fd = connection.server.Get();
    TlsSession session(*m_context, fd);
    ASSERT_TRUE(session.Valid());
    ASSERT_TRUE(rawhttp::SendAll(connection.client, c.sent));
    if (!c.sent.empty()) {
      pollfd arrived{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&arrived, 1, kPatienceMs), 1);
      // Whatever it made of the bytes, a client still there is waited for.
      const TlsStep first = session.Handshake();
      EXPECT_EQ(first, c.end == End::Open ? TlsStep::Failed : TlsStep::WantRead);
      if (first == TlsStep::Failed) continue;
    }
    if (c.end == End::Fin) EndStream(connection.client.Get());
    if (c.end == End::Reset) {
      ResetOnClose(connection.client.Get());
      connection.client = rawhttp::Socket();
    }
    EXPECT_EQ(Drive(fd, [&] { return session.Handshake(); }).last, TlsStep::Failed);
  }
}

// A TLS 1.2 client (TLS 1.3 has neither plain records after the hello nor renegotiation)
// that sends `warnings` warning alerts, plain records as they are before the keys change,
// ahead of its second flight, and then, when `renegotiate`, asks for a handshake anew.
// Whether its first handshake was done.
bool Tls12Client(rawhttp::Socket socket, const std::string& trusted, int warnings,
                 bool renegotiate) {
  struct Sending {
    int fd;
    int warnings;
    int pushes = 0;
  } sending{socket.Get(), warnings};
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_session_t session = nullptr;
  const gnutls_datum_t trust{reinterpret_cast<unsigned char*>(const_cast<char*>(trusted.data())),
                             static_cast<unsigned>(trusted.size())};
  int result = -1;
  if (gnutls_certificate_allocate_credentials(&credentials) == 0 &&
      gnutls_certificate_set_x509_trust_mem(credentials, &trust, GNUTLS_X509_FMT_PEM) > 0 &&
      gnutls_init(&session, GNUTLS_CLIENT) == 0 &&
      gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.2", nullptr) == 0) {
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_session_set_verify_cert(session, "127.0.0.1", 0);
    gnutls_handshake_set_timeout(session, kPatienceMs);
    // Reads as GnuTLS's own do; the writes through the one below.
    gnutls_transport_set_ptr2(
        session, reinterpret_cast<gnutls_transport_ptr_t>(static_cast<intptr_t>(socket.Get())),
        &sending);
    gnutls_transport_set_push_function(
        session, [](gnutls_transport_ptr_t to, const void* data, size_t size) -> ssize_t {
          Sending& out = *static_cast<Sending*>(to);
          // user_canceled, which TLS lets be a warning.
          const std::string warning("\x15\x03\x03\x00\x02\x01\x5a", 7);
          if (out.pushes++ == 1) {
            std::string alerts;
            for (int i = 0; i < out.warnings; ++i) alerts += warning;
            ::send(out.fd, alerts.data(), alerts.size(), MSG_NOSIGNAL);
          }
          return ::send(out.fd, data, size, MSG_NOSIGNAL);
        });
    do result = gnutls_handshake(session);
    while (result < 0 && gnutls_error_is_fatal(result) == 0);
    // The second handshake's end is the service's to tell.
    if (result == 0 && renegotiate) gnutls_handshake(session);
  }
  if (session) gnutls_deinit(session);
  if (credentials) gnutls_certificate_free_credentials(credentials);
  return result == 0;
}

// Warning alerts leave a handshake to go on, as TLS has it.
TEST_F(TlsSessionTest, AFewWarningsLeaveTheHandshakeToGoOn) {
  for (const int warnings : {1, 3}) {
    SCOPED_TRACE(warnings);
    Connection connection = Connect();
    const int fd = connection.server.Get();
    TlsSession session(*m_context, fd);
    auto client = std::async(std::launch::async, Tls12Client, std::move(connection.client),
                             std::cref(m_pair.certificate), warnings, false);
    EXPECT_EQ(Drive(fd, [&] { return session.Handshake(); }).last, TlsStep::Done);
    EXPECT_TRUE(client.get());
  }
}

// A client's new handshake on a connection (a time client has no use for one, and
// each costs the service a signature) fails the read at once.
TEST_F(TlsSessionTest, RefusesARenegotiation) {
  Connection connection = Connect();
  const int fd = connection.server.Get();
  std::optional<TlsSession> session(std::in_place, *m_context, fd);
  auto client = std::async(std::launch::async, Tls12Client, std::move(connection.client),
                           std::cref(m_pair.certificate), 0, true);
  ASSERT_EQ(Drive(fd, [&] { return session->Handshake(); }).last, TlsStep::Done);
  TlsStep step = TlsStep::Done;
  const Driven read = Drive(fd, [&] {
    char buffer[256];
    step = TlsStep::Done;
    return session->Read(buffer, sizeof buffer, &step) < 0 ? step : TlsStep::Done;
  });
  EXPECT_EQ(read.last, TlsStep::Failed);
  // Gone, the client's second handshake ends too.
  session.reset();
  connection.server.Reset();
  EXPECT_TRUE(client.get());
}

// Once through the handshake, the client's close_notify and a bare end of its stream
// both read as its end; a reset is a failure.
TEST_F(TlsSessionTest, ReadsTheClientsEnd) {
  enum class End { CloseNotify, Fin, Reset };
  struct Case {
    const char* name;
    End end;
    ssize_t read;
    TlsStep step;  // with a read of -1
  };
  const Case cases[] = {{"close_notify", End::CloseNotify, 0, TlsStep::Done},
                        {"end of the stream", End::Fin, 0, TlsStep::Done},
                        {"reset", End::Reset, -1, TlsStep::Failed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection = Connect();
    const int clientFd = connection.client.Get();
    const int fd = connection.server.Get();
    TlsSession session(*m_context, fd);
    Driven handshake;
    std::optional<tlstest::Client> client = Handshake(connection, session, &handshake);
    ASSERT_EQ(handshake.last, TlsStep::Done);
    ASSERT_TRUE(client->Ready()) << client->Error();
    if (c.end == End::CloseNotify) {
      ASSERT_TRUE(client->Bye());
    }
    if (c.end == End::Fin) EndStream(clientFd);
    if (c.end == End::Reset) {
      ResetOnClose(clientFd);
      client.reset();
    }

    ssize_t read = 1;
    TlsStep step = TlsStep::Done;
    const Driven ended = Drive(fd, [&] {
      char buffer[256];
      step = TlsStep::Done;
      read = session.Read(buffer, sizeof buffer, &step);
      if (read > 0) return TlsStep::Failed;  // nothing was sent
      return read == 0 ? TlsStep::Done : step;
    });
    EXPECT_NE(ended.last, TlsStep::WantRead);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(step, c.step);
  }
}

// Sessions made and done with on several threads at once, from one context: each
// thread's handshakes and exchanges go as on one.
TEST_F(TlsSessionTest, SessionsOnSeveralThreadsShareOneContext) {
  constexpr int kThreads = 4;
  constexpr int kEach = 4;
  const std::string request = rawhttp::Get("/cgi-bin/timer.pl");
  std::vector<std::future<int>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [&] {
      int served = 0;
      for (int i = 0; i < kEach; ++i) {
        Connection connection = Connect();
        const int fd = connection.server.Get();
        TlsSession session(*m_context, fd);
        Driven handshake;
        tlstest::Client client = Handshake(connection, session, &handshake);
        if (handshake.last != TlsStep::Done || !client.Ready() || !client.Send(request)) continue;
        std::string got;
        const Driven read = Drive(fd, [&] {
          char buffer[256];
          TlsStep step = TlsStep::Failed;
          const ssize_t bytes = session.Read(buffer, sizeof buffer, &step);
          if (bytes <= 0) return bytes == 0 ? TlsStep::Failed : step;
          got.append(buffer, static_cast<size_t>(bytes));
          return got.size() < request.size() ? TlsStep::WantRead : TlsStep::Done;
        });
        if (read.last == TlsStep::Done && got == request) ++served;
      }
      return served;
    }));
  }
  for (auto& thread : threads) EXPECT_EQ(thread.get(), kEach);
}

// The context takes a certificate with its own key alone, and says why not otherwise,
// never with the key's bytes.
TEST(TlsServerContextTest, TakesACertificateWithItsOwnKeyAlone) {
  const tlstest::Pair pair = tlstest::MakePair();
  const tlstest::Pair other = tlstest::MakePair();
  ASSERT_FALSE(pair.key.empty());
  ASSERT_FALSE(other.key.empty());
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    bool taken;
  };
  const Case cases[] = {
      {"its own key", pair.certificate, pair.key, true},
      {"another certificate's key", pair.certificate, other.key, false},
      {"no certificate", "not a certificate", pair.key, false},
      {"no key", pair.certificate, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsCredentials credentials;
    credentials.certificate = c.certificate;
    credentials.key = c.key;
    std::string error;
    const auto context = TlsServerContext::Create(credentials, &error);
    EXPECT_EQ(context != nullptr, c.taken) << error;
    EXPECT_EQ(error.empty(), c.taken) << error;
    if (!c.key.empty()) {
      // A line of the key's base64, past its PEM header.
      const std::string keyLine = c.key.substr(c.key.find('\n') + 1, 40);
      EXPECT_EQ(error.find(keyLine), std::string::npos);
    }
  }
}

}  // namespace
