// SPDX-License-Identifier: MIT
// The time page over https against TLS servers on 127.0.0.1: whom the client trusts (the
// store and its CA, a pinned key), what it refuses, SET over TLS, and CONNECT through
// squid. The keys and certificates are made at test time with openssl.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/HttpTimePageSource.h"
#include "support/FakeClock.h"
#include "support/FakeTimeZone.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackTlsServer.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnvironment.h"
#include "support/TiedProcess.h"
#include "sync/TimeCommands.h"

using namespace std::chrono_literals;
using Reply = LoopbackHttpServer::Reply;

// Statuses by name in failure messages.
void PrintTo(FetchStatus status, std::ostream* out) {
  static constexpr const char* kNames[] = {"Fetched", "SessionFailed", "ConnectFailed",
                                           "ReadFailed"};
  *out << kNames[static_cast<int>(status)];
}

namespace {

namespace fs = std::filesystem;

constexpr InternetTimeouts kPatient{5000ms, 10000ms};
const std::string kPage = "<html><td>12:34:56 UTC</td></html>";
// What a machine in the middle serves: a stamp an hour off.
const std::string kHourOffPage = "<html><td>13:34:56 UTC</td></html>";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys and certificates of the tests, made once in a folder of their own:
//   ca            a CA of the test's own, which the system's store does not know
//   service.key   the service's key, in: service.pem (from the CA, for 127.0.0.1),
//                 expired.pem (the same, its validity over a day ago),
//                 self.pem (self-signed, for 127.0.0.1)
//   other.key     a machine in the middle's, in other.pem (from the CA, for 127.0.0.1)
//   misnamed.pem  the service's key from the CA, for time.horvane.test only
// servicePin, otherPin: the keys' pins in curl's form.
class TestKeys {
 public:
  TestKeys() {
    char folder[] = "/tmp/horvane-tls-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
    m_dir = folder;
    const std::string d = m_dir.string();
    const std::string ec = " -algorithm ec -pkeyopt ec_paramgen_curve:P-256";
    const std::string ip = "subjectAltName=IP:127.0.0.1";
    const std::string script =
        "set -e; cd '" + d + "'\n" +                      //
        "openssl genpkey" + ec + " -out ca.key\n" +       //
        "openssl genpkey" + ec + " -out service.key\n" +  //
        "openssl genpkey" + ec + " -out other.key\n" +    //
        "openssl req -x509 -new -key ca.key -subj /CN=horvane-test-ca -days 2 -out ca.pem\n" +
        // req -x509 writes a key usage the test CA may sign with.
        "sign() { openssl req -new -key $1 -subj /CN=$2 |"
        " openssl x509 -req -CA ca.pem -CAkey ca.key -days $3 -extfile $4 -out $5; }\n" +
        "printf '" + ip + "\\n' > ip.ext\n" +
        "printf 'subjectAltName=DNS:time.horvane.test\\n' > name.ext\n" +
        "sign service.key service 2 ip.ext service.pem\n" +
        "sign service.key service -1 ip.ext expired.pem\n" +
        "sign other.key other 2 ip.ext other.pem\n" +
        "sign service.key service 2 name.ext misnamed.pem\n" +
        "openssl req -x509 -new -key service.key -subj /CN=service -days 2 -addext " + ip +
        " -out self.pem\n" +
        // The pin as docs/packaging.md computes it.
        "pin() { openssl x509 -in $1 -pubkey -noout | openssl pkey -pubin -outform der |"
        " openssl dgst -sha256 -binary | base64; }\n" +
        "pin service.pem > service.pin\n" +  //
        "pin other.pem > other.pin\n";
    std::ofstream(m_dir / "make.sh") << script;
    const std::string command =
        "sh '" + (m_dir / "make.sh").string() + "' > '" + (m_dir / "make.log").string() + "' 2>&1";
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("openssl could not make the test keys: " +
                               ReadFile(m_dir / "make.log"));
    servicePin = "sha256//" + Line(ReadFile(m_dir / "service.pin"));
    otherPin = "sha256//" + Line(ReadFile(m_dir / "other.pin"));
  }
  ~TestKeys() {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  std::string operator()(const std::string& name) const { return (m_dir / name).string(); }

  std::string servicePin;
  std::string otherPin;

 private:
  static std::string Line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  fs::path m_dir;
};

// libproxy held to the environment, and no proxy variable unless a test sets one.
class NoProxies {
 public:
  NoProxies() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      m_saved.emplace_back(name, nullptr);
    }
    m_saved.emplace_back("PX_MODULE_PATH", "/nonexistent/horvane-test-no-plugins");
  }

 private:
  std::deque<ScopedEnvironment> m_saved;
};

class HttpsTimePageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_keys = new TestKeys; }
  static void TearDownTestSuite() {
    delete s_keys;
    s_keys = nullptr;
  }

  static const TestKeys& Keys() { return *s_keys; }

  // Trusting the system's store and the test's CA, as a site's CA-signed service is.
  static TlsTrust StoreTrust() { return {{}, Keys()("ca.pem")}; }
  static TlsTrust PinTrust(const std::string& pins) { return {pins, {}}; }

  static HttpTimePageSource Source(uint16_t port, TlsTrust trust) {
    return HttpTimePageSource(TimePageScheme::Https, "127.0.0.1", port, std::move(trust), kPatient);
  }

  NoProxies m_noProxies;
  LoopbackHttpServer m_page{Reply::Http(200, kPage)};

 private:
  static inline TestKeys* s_keys = nullptr;
};

TEST_F(HttpsTimePageTest, AsksForTheTimePageOverTls) {
  LoopbackTlsServer tls(m_page.Port(), Keys()("service.pem"), Keys()("service.key"));
  HttpTimePageSource source = Source(tls.Port(), StoreTrust());
  EXPECT_EQ(source.Url(), "https://127.0.0.1:" + std::to_string(tls.Port()) + "/cgi-bin/timer.pl");
  const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
  ASSERT_EQ(page.status, FetchStatus::Fetched);
  EXPECT_EQ(page.text, std::u16string(kPage.begin(), kPage.end()));
  EXPECT_GT(page.roundTrip, 0ns);
  EXPECT_EQ(tls.Handshakes(), 1u);
  ASSERT_EQ(m_page.Requests().size(), 1u);
  EXPECT_EQ(m_page.Requests()[0].target, "/cgi-bin/timer.pl");
  EXPECT_EQ(m_page.Requests()[0].Header("Host"), "127.0.0.1:" + std::to_string(tls.Port()));
  EXPECT_EQ(m_page.Requests()[0].Header("User-Agent"), "Pendrel");
}

TEST(HttpsTimePageAddress, HttpsLeavesOutItsDefaultPortOnly) {
  EXPECT_EQ(HttpTimePageSource(TimePageScheme::Https, "time.horvane.test", 443, {}).Url(),
            "https://time.horvane.test/cgi-bin/timer.pl");
  EXPECT_EQ(HttpTimePageSource(TimePageScheme::Https, "time.horvane.test", 80, {}).Url(),
            "https://time.horvane.test:80/cgi-bin/timer.pl");
  EXPECT_EQ(HttpTimePageSource(TimePageScheme::Http, "::1", 443, {}).Url(),
            "http://[::1]:443/cgi-bin/timer.pl");
}

// Who serves, and whom the client trusts; the outcome.
struct TrustCase {
  const char* name;
  const char* certificate;  // the server's, of the keys
  const char* key;
  enum class Trust { Store, ServicePin, OtherPin, RolloverPins } trust;
  FetchStatus status;
};

void PrintTo(const TrustCase& c, std::ostream* out) {
  *out << c.name;
}

class TrustTest : public HttpsTimePageTest, public ::testing::WithParamInterface<TrustCase> {
 protected:
  static TlsTrust TrustOf(TrustCase::Trust trust) {
    switch (trust) {
      case TrustCase::Trust::Store:
        return StoreTrust();
      case TrustCase::Trust::ServicePin:
        return PinTrust(Keys().servicePin);
      case TrustCase::Trust::OtherPin:
        return PinTrust(Keys().otherPin);
      case TrustCase::Trust::RolloverPins:
        return PinTrust(Keys().otherPin + ";" + Keys().servicePin);
    }
    return {};
  }
};

TEST_P(TrustTest, FetchesOnlyFromATrustedServer) {
  const TrustCase& c = GetParam();
  LoopbackTlsServer tls(m_page.Port(), Keys()(c.certificate), Keys()(c.key));
  HttpTimePageSource source = Source(tls.Port(), TrustOf(c.trust));
  const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
  EXPECT_EQ(page.status, c.status);
  if (c.status == FetchStatus::Fetched) {
    EXPECT_EQ(page.text, std::u16string(kPage.begin(), kPage.end()));
  } else {
    // Refused in the handshake: the request never left.
    EXPECT_TRUE(page.text.empty());
    EXPECT_TRUE(m_page.Requests().empty());
  }
}

using Trust = TrustCase::Trust;
const TrustCase kTrustCases[] = {
    {"StoreWithItsCa", "service.pem", "service.key", Trust::Store, FetchStatus::Fetched},
    // A clock that is wrong is what SET mends, so a validity period never stops it.
    {"StoreWithAnExpiredCertificate", "expired.pem", "service.key", Trust::Store,
     FetchStatus::Fetched},
    {"StoreRefusesAWrongName", "misnamed.pem", "service.key", Trust::Store,
     FetchStatus::ConnectFailed},
    {"StoreRefusesASelfSignedCertificate", "self.pem", "service.key", Trust::Store,
     FetchStatus::ConnectFailed},
    {"PinTakesASelfSignedCertificateOfTheKey", "self.pem", "service.key", Trust::ServicePin,
     FetchStatus::Fetched},
    {"PinTakesAnExpiredCertificateOfTheKey", "expired.pem", "service.key", Trust::ServicePin,
     FetchStatus::Fetched},
    // The pin alone decides: neither the name nor the chain is looked at then.
    {"PinTakesTheKeyUnderAnotherName", "misnamed.pem", "service.key", Trust::ServicePin,
     FetchStatus::Fetched},
    {"PinRefusesAnotherKeyFromTheTrustedCa", "other.pem", "other.key", Trust::ServicePin,
     FetchStatus::ConnectFailed},
    {"PinOfAnotherKeyRefusesTheService", "service.pem", "service.key", Trust::OtherPin,
     FetchStatus::ConnectFailed},
    {"EitherPinOfARollover", "service.pem", "service.key", Trust::RolloverPins,
     FetchStatus::Fetched},
};
INSTANTIATE_TEST_SUITE_P(Trust, TrustTest, ::testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain HTTP server as one answers on a port where TLS was expected: its answer goes out
// at once, whatever came in (a TLS hello is no request it waits to finish).
class PlainAnswerServer {
 public:
  explicit PlainAnswerServer(std::string answer) : m_answer(std::move(answer)) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_listen, 4) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("plain server on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char hello[4096];
      m_heard = recv(client, hello, sizeof hello, 0) > 0;
      send(client, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
      close(client);
    });
  }
  ~PlainAnswerServer() {
    shutdown(m_listen, SHUT_RDWR);  // wakes the accept when no client came
    m_thread.join();
    close(m_listen);
  }
  PlainAnswerServer(const PlainAnswerServer&) = delete;
  PlainAnswerServer& operator=(const PlainAnswerServer&) = delete;

  uint16_t Port() const { return m_port; }
  bool Heard() const { return m_heard; }

 private:
  std::string m_answer;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_heard{false};
  std::thread m_thread;
};

// An https address never falls back to plain HTTP: not to a plain answer on its port, not
// by a redirect.
TEST_F(HttpsTimePageTest, NeverTakesPlainHttp) {
  for (const std::string& answer :
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kHourOffPage.size()) +
            "\r\nConnection: close\r\n\r\n" + kHourOffPage,
        std::string("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")}) {
    PlainAnswerServer plain(answer);
    HttpTimePageSource source = Source(plain.Port(), PinTrust(Keys().servicePin));
    const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
    EXPECT_EQ(page.status, FetchStatus::ConnectFailed);
    EXPECT_TRUE(page.text.empty());
    EXPECT_TRUE(plain.Heard());
  }

  LoopbackHttpServer plainServer(Reply::Http(200, kHourOffPage));
  const std::string away = plainServer.Origin() + "/cgi-bin/timer.pl";
  m_page.SetDefault(Reply::Http(302, "", "Location: " + away + "\r\n"));
  LoopbackTlsServer tls(m_page.Port(), Keys()("service.pem"), Keys()("service.key"));
  HttpTimePageSource source = Source(tls.Port(), StoreTrust());
  const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
  EXPECT_EQ(page.status, FetchStatus::ConnectFailed);
  EXPECT_EQ(m_page.Requests().size(), 1u);
  EXPECT_TRUE(plainServer.Requests().empty());
}

// SET over TLS against a fake clock: the pinned service's stamp sets it, a machine in the
// middle on the service's address is refused before its stamp is read.
class HttpsSetTest : public HttpsTimePageTest {
 protected:
  void Set(HttpTimePageSource& source) {
    clock.localTime = LocalTime(2024, 5, 17, 5, 9, 0, 0);
    TimeCommands commands{log, source, clock, zone};
    commands.OnSet();
  }

  FakeClock clock;
  FakeTimeZone zone{0};
  RecordingLog log;
};

TEST_F(HttpsSetTest, SetsTheClockFromThePinnedService) {
  LoopbackTlsServer tls(m_page.Port(), Keys()("self.pem"), Keys()("service.key"));
  HttpTimePageSource source = Source(tls.Port(), PinTrust(Keys().servicePin));
  Set(source);
  ASSERT_EQ(clock.setCalls.size(), 1u) << ::testing::PrintToString(log.messages);
  EXPECT_TRUE(clock.setCalls[0].accepted);
  EXPECT_EQ(clock.setCalls[0].record.wHour, 12);
  EXPECT_EQ(clock.setCalls[0].record.wMinute, 34);
}

TEST_F(HttpsSetTest, AMachineInTheMiddleLeavesTheClockAlone) {
  m_page.SetDefault(Reply::Http(200, kHourOffPage));
  // Its certificate even comes from a CA the client trusts, for the right address.
  LoopbackTlsServer tls(m_page.Port(), Keys()("other.pem"), Keys()("other.key"));
  HttpTimePageSource source = Source(tls.Port(), PinTrust(Keys().servicePin));
  Set(source);
  EXPECT_TRUE(clock.setCalls.empty());
  EXPECT_EQ(clock.getLocalTimeCalls, 0);
  EXPECT_EQ(log.messages,
            (std::vector<std::u16string>{u"Connecting to the server...\r\n",
                                         u"Cannot connect to the server: 127.0.0.1\r\n"}));
  EXPECT_TRUE(m_page.Requests().empty());
}

// Debian's squid in the foreground, with a configuration of the test's own, on a
// loopback port; ends with the object.
class Squid {
 public:
  static constexpr const char* kProgram = "/usr/sbin/squid";

  Squid() {
    char folder[] = "/tmp/horvane-squid-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
    m_dir = folder;
    // squid leaves root for its own user, which must write its logs here.
    fs::permissions(m_dir, fs::perms::all);
    m_port = FreeLoopbackPort();
    const std::string d = m_dir.string();
    std::ofstream(m_dir / "squid.conf") << "http_port 127.0.0.1:" << m_port << "\n"
                                        << "acl loopback src 127.0.0.1\n"
                                        << "http_access allow loopback\n"
                                        << "http_access deny all\n"
                                        << "cache deny all\n"
                                        << "pinger_enable off\n"
                                        << "shutdown_lifetime 0 seconds\n"
                                        << "access_log stdio:" << d << "/access.log\n"
                                        << "cache_log " << d << "/cache.log\n"
                                        << "cache_store_log none\n"
                                        << "pid_filename " << d << "/squid.pid\n"
                                        << "coredump_dir " << d << "\n";
    m_pid = SpawnTied({kProgram, "-N", "-f", (m_dir / "squid.conf").string()},
                      (m_dir / "squid.out").string());
  }
  ~Squid() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  // True once squid takes connections, false if it ended or the time ran out first.
  bool WaitReady(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (m_pid <= 0 || waitpid(m_pid, nullptr, WNOHANG) != 0) return false;
      if (Accepts()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::string Logs() const { return ReadFile(m_dir / "squid.out") + ReadFile(m_dir / "cache.log"); }
  std::string AccessLog() const { return ReadFile(m_dir / "access.log"); }

 private:
  static uint16_t FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
  }

  bool Accepts() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
  }

  fs::path m_dir;
  uint16_t m_port = 0;
  pid_t m_pid = -1;
};

// With the system's settings naming an HTTP proxy, https goes through it by CONNECT: the
// proxy sees only the tunnel's end, the request and the trust are end to end.
TEST_F(HttpsTimePageTest, GoesThroughAnHttpProxyByConnect) {
  if (access(Squid::kProgram, X_OK) != 0)
    GTEST_SKIP() << "squid is not installed (Debian's squid package): the CONNECT test needs it";
  Squid squid;
  ASSERT_TRUE(squid.WaitReady(20s)) << squid.Logs();
  const ScopedEnvironment proxy("https_proxy", squid.Origin().c_str());

  LoopbackTlsServer tls(m_page.Port(), Keys()("self.pem"), Keys()("service.key"));
  const TimePage pinned =
      Source(tls.Port(), PinTrust(Keys().servicePin)).FetchTimePage(INTERNET_OPEN_TYPE_PRECONFIG);
  EXPECT_EQ(pinned.status, FetchStatus::Fetched) << squid.Logs();
  EXPECT_EQ(pinned.text, std::u16string(kPage.begin(), kPage.end()));
  // The certificate that comes through the tunnel is still the client's to refuse.
  const TimePage stored =
      Source(tls.Port(), StoreTrust()).FetchTimePage(INTERNET_OPEN_TYPE_PRECONFIG);
  EXPECT_EQ(stored.status, FetchStatus::ConnectFailed);
  ASSERT_EQ(m_page.Requests().size(), 1u);
  // In origin form: the request went through the tunnel, not to the proxy.
  EXPECT_EQ(m_page.Requests()[0].target, "/cgi-bin/timer.pl");
  // squid logs a transaction once it has ended; the tunnel's end is the client's close.
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(tls.Port());
  for (int i = 0; i < 100 && squid.AccessLog().find(tunnel) == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(squid.AccessLog().find(tunnel), std::string::npos) << squid.AccessLog();
}

}  // namespace
