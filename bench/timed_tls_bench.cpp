// SPDX-License-Identifier: MIT
// The instants-based estimate over TLS beside plain HTTP, on the loopback, in one run
// against the built horvane-timed (a process of its own, serving both). Each round
// sends one GET on a fresh plain connection and one on a fresh TLS connection (its
// handshake done first) in the same second, and takes from each answer the four
// instants NTP reckons with:
//   t1  the request left here (this clock, read right before the send)
//   t2  Time-Received, t3 the page's "sent" instant (the service's clock)
//   t4  the kernel's arrival stamp of the bytes that completed the page
// Service and client read one clock, so the estimate's offset,
// ((t2 - t1) + (t3 - t4)) / 2, is its error. Also: what a handshake costs before the
// request can go, and each exchange's round trip t4 - t1 (the hold to the half second
// taken out).
//   timed_tls_bench [--rounds N]
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchStats.h"
#include "bench/TimedBench.h"
#include "platform/ServiceInstants.h"
#include "timed/Listener.h"
#include "timed/RawHttp.h"
#include "timed/TlsTestKit.h"

extern char** environ;

namespace {

double Seconds(std::chrono::nanoseconds t) {
  return std::chrono::duration<double>(t).count();
}

struct Exchange {
  bool ok = false;
  double error = 0;          // the estimate's offset, s
  double roundTrip = 0;      // (t4 - t1) - (t3 - t2), s
  double handshake = 0;      // connect and handshake, s (TLS only)
  double out = 0, back = 0;  // the request's way t2 - t1 and the page's t4 - t3, s
};

// The instants of a complete answer, t1 and t4 given; nothing without them.
Exchange Reckon(const std::string& data, double t1, double t4) {
  Exchange exchange;
  const size_t headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string::npos) return exchange;
  const auto t2 = ParseServiceInstant(rawhttp::Header(data.substr(0, headEnd), kReceivedHeader));
  const auto t3 = SentInstantIn(data, headEnd);
  if (!t2 || !t3) return exchange;
  exchange.ok = true;
  exchange.error = ((Seconds(*t2) - t1) + (Seconds(*t3) - t4)) / 2;
  exchange.roundTrip = (t4 - t1) - (Seconds(*t3) - Seconds(*t2));
  exchange.out = Seconds(*t2) - t1;
  exchange.back = t4 - Seconds(*t3);
  return exchange;
}

// Stamped arrivals, and no Nagle, as libcurl sets it: a request behind a handshake
// flight not yet acknowledged would otherwise wait for the peer's delayed ack.
bool PrepareClient(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool PageDone(const std::string& data) {
  const size_t lead = data.find(kSentLead);
  return lead != std::string::npos && data.find("</html>", lead) != std::string::npos;
}

// A plain exchange begun: the request sent at t1.
struct Plain {
  rawhttp::Socket socket;
  double t1 = 0;
};

Plain SendPlain(uint16_t port) {
  Plain plain{rawhttp::Connect(port)};
  PrepareClient(plain.socket.Get());
  plain.t1 = rawhttp::Seconds(rawhttp::RealNow());
  rawhttp::SendAll(plain.socket, rawhttp::Get("/cgi-bin/timer.pl"));
  return plain;
}

Exchange FinishPlain(const Plain& plain) {
  std::string data;
  double t4 = 0;
  char buffer[4096];
  while (!PageDone(data)) {
    const ssize_t got = timedbench::ReceiveStamped(plain.socket.Get(), buffer, sizeof buffer, &t4);
    if (got <= 0) return {};
    data.append(buffer, static_cast<size_t>(got));
  }
  return Reckon(data, plain.t1, t4);
}

// A TLS exchange whose records are read with their arrival stamps.
struct Tls {
  rawhttp::Socket socket;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_session_t session = nullptr;
  double lastArrival = 0;
  double t1 = 0;
  double handshake = 0;
  ~Tls() {
    if (session) gnutls_deinit(session);
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
  static ssize_t Pull(gnutls_transport_ptr_t self, void* buffer, size_t size) {
    Tls& tls = *static_cast<Tls*>(self);
    const ssize_t got = timedbench::ReceiveStamped(tls.socket.Get(), static_cast<char*>(buffer),
                                                   size, &tls.lastArrival);
    if (got < 0) gnutls_transport_set_errno(tls.session, errno);
    return got;
  }
  static ssize_t Push(gnutls_transport_ptr_t self, const void* data, size_t size) {
    Tls& tls = *static_cast<Tls*>(self);
    const ssize_t sent = ::send(tls.socket.Get(), data, size, MSG_NOSIGNAL);
    if (sent < 0) gnutls_transport_set_errno(tls.session, errno);
    return sent;
  }
};

bool Handshake(Tls& tls, uint16_t port, const std::string& trusted) {
  const double start = rawhttp::Seconds(rawhttp::RealNow());
  tls.socket = rawhttp::Connect(port);
  PrepareClient(tls.socket.Get());
  const gnutls_datum_t trust{reinterpret_cast<unsigned char*>(const_cast<char*>(trusted.data())),
                             static_cast<unsigned>(trusted.size())};
  if (gnutls_certificate_allocate_credentials(&tls.credentials) != 0 ||
      gnutls_certificate_set_x509_trust_mem(tls.credentials, &trust, GNUTLS_X509_FMT_PEM) <= 0 ||
      gnutls_init(&tls.session, GNUTLS_CLIENT) != 0)
    return false;
  gnutls_set_default_priority(tls.session);
  gnutls_credentials_set(tls.session, GNUTLS_CRD_CERTIFICATE, tls.credentials);
  gnutls_session_set_verify_cert(tls.session, "127.0.0.1", 0);
  gnutls_transport_set_ptr(tls.session, &tls);
  gnutls_transport_set_pull_function(tls.session, &Tls::Pull);
  gnutls_transport_set_push_function(tls.session, &Tls::Push);
  int result;
  do result = gnutls_handshake(tls.session);
  while (result < 0 && gnutls_error_is_fatal(result) == 0);
  tls.handshake = rawhttp::Seconds(rawhttp::RealNow()) - start;
  return result >= 0;
}

void SendTls(Tls& tls) {
  const std::string request = rawhttp::Get("/cgi-bin/timer.pl");
  tls.t1 = rawhttp::Seconds(rawhttp::RealNow());
  gnutls_record_send(tls.session, request.data(), request.size());
}

Exchange FinishTls(Tls& tls) {
  std::string data;
  char buffer[4096];
  while (!PageDone(data)) {
    const ssize_t got = gnutls_record_recv(tls.session, buffer, sizeof buffer);
    if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
    if (got <= 0) return {};
    data.append(buffer, static_cast<size_t>(got));
  }
  // The last raw read is the one whose record completed the page.
  Exchange exchange = Reckon(data, tls.t1, tls.lastArrival);
  exchange.handshake = tls.handshake;
  return exchange;
}

void Report(const char* name, const std::vector<Exchange>& exchanges) {
  std::vector<double> errors, absolute, trips, handshakes;
  const Exchange* worst = nullptr;
  for (const Exchange& e : exchanges) {
    if (!e.ok) continue;
    if (!worst || std::fabs(e.error) > std::fabs(worst->error)) worst = &e;
    errors.push_back(e.error * 1e3);
    absolute.push_back(std::fabs(e.error) * 1e3);
    trips.push_back(e.roundTrip * 1e3);
    handshakes.push_back(e.handshake * 1e3);
  }
  const double largest = absolute.empty() ? 0 : *std::max_element(absolute.begin(), absolute.end());
  std::printf(
      "%-6s %3zu of %3zu | signed median %+.4f ms | median |e| %.4f ms | largest |e| %.4f ms"
      " | round trip median %.4f ms",
      name, errors.size(), exchanges.size(), Median(errors), Median(absolute), largest,
      Median(trips));
  if (std::string(name) == "tls")
    std::printf(" | connect+handshake median %.3f ms, largest %.3f ms", Median(handshakes),
                *std::max_element(handshakes.begin(), handshakes.end()));
  if (worst)
    std::printf(" | the largest's ways: request %.4f ms, page %.4f ms", worst->out * 1e3,
                worst->back * 1e3);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 40;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));

  const tlstest::Folder folder;
  const tlstest::Pair pair = tlstest::MakePair();
  const std::string certificate = folder.Write("certificate.pem", pair.certificate);
  const std::string key = folder.Write("key.pem", pair.key);
  // Ports picked here, freed for the service to bind: a race only with this machine.
  std::string error;
  uint16_t ports[2];
  for (uint16_t& port : ports) {
    const UniqueFd probe = OpenListener({"127.0.0.1", 0}, 1, &error);
    port = BoundPort(probe.Get());
  }
  const std::string plainPort = std::to_string(ports[0]), tlsPort = std::to_string(ports[1]);
  const char* args[] = {HORVANE_TIMED_EXE,   "--address",  "127.0.0.1",     "--port",
                        plainPort.c_str(),   "--tls-port", tlsPort.c_str(), "--tls-certificate",
                        certificate.c_str(), "--tls-key",  key.c_str(),     nullptr};
  pid_t service = -1;
  if (posix_spawn(&service, HORVANE_TIMED_EXE, nullptr, nullptr, const_cast<char**>(args),
                  environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", HORVANE_TIMED_EXE);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // One exchange of each kind first, not counted: the first handshake of a process
  // pays for its crypto's set-up on both sides.
  {
    Tls secure;
    if (Handshake(secure, ports[1], pair.certificate)) {
      Plain open = SendPlain(ports[0]);
      SendTls(secure);
      FinishPlain(open);
      FinishTls(secure);
    }
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> fraction(0.02, 0.9);
  std::vector<Exchange> plain, tls;
  for (int round = 0; round < rounds; ++round) {
    Tls secure;
    if (!Handshake(secure, ports[1], pair.certificate)) {
      tls.push_back({});
      continue;
    }
    rawhttp::SleepUntilFraction(fraction(random));
    // One after the other, in the same second: both wait for the same half second.
    Plain open = SendPlain(ports[0]);
    SendTls(secure);
    plain.push_back(FinishPlain(open));
    tls.push_back(FinishTls(secure));
  }
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);

  std::printf("instants-based estimate against horvane-timed on the loopback, %d rounds\n", rounds);
  Report("plain", plain);
  Report("tls", tls);
  return 0;
}
