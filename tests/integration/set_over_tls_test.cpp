// SPDX-License-Identifier: MIT
// SET end to end over TLS: the real client against the built horvane-timed serving HTTPS
// on 127.0.0.1, with a throw-away certificate the client trusts by its pinned key or as
// its CA file, and a clock back end that records what it would set. Then whatever takes
// the service's port in its place, a machine in the middle or a plain HTTP server, is
// refused by the same client, and the clock is left alone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/HttpTimePageSource.h"
#include "platform/SystemClock.h"
#include "platform/TimeZone.h"
#include "support/KeepingTimePageSource.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackTlsServer.h"
#include "support/RecordingClockBackend.h"
#include "support/RecordingLog.h"
#include "support/TiedProcess.h"
#include "sync/ExchangeEstimate.h"
#include "sync/Stamp.h"
#include "sync/StampClock.h"
#include "sync/TimeCommands.h"
#include "timed/TlsTestKit.h"

namespace {

using namespace std::chrono_literals;

constexpr InternetTimeouts kPatient{5000ms, 10000ms};
// What stands in for the service serves a stamp an hour off the true time.
std::string HourOffPage() {
  const std::time_t later = std::time(nullptr) + 3600;
  std::tm utc{};
  gmtime_r(&later, &utc);
  char page[64];
  std::strftime(page, sizeof page, "<html><p>%H:%M:%S UTC</p></html>", &utc);
  return page;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The built horvane-timed on 127.0.0.1 with the given arguments, its log in `log`; the
// port it serves `scheme` on, read from its "serving" line. Stopped with the object.
class RunningTimed {
 public:
  RunningTimed(const std::vector<std::string>& arguments, const std::string& log,
               const std::string& scheme) {
    std::vector<std::string> argv{HORVANE_TIMED_EXE, "--address", "127.0.0.1"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    m_pid = SpawnTied(argv, log);
    const std::string lead = scheme + "://127.0.0.1:";
    for (int waited = 0; m_pid > 0 && waited < 10000 && m_port == 0; waited += 10) {
      const std::string text = ReadFile(log);
      const size_t at = text.find(lead);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos)
        m_port = static_cast<uint16_t>(std::stoul(text.substr(at + lead.size())));
      else
        std::this_thread::sleep_for(10ms);
    }
  }
  ~RunningTimed() { Stop(); }
  RunningTimed(const RunningTimed&) = delete;
  RunningTimed& operator=(const RunningTimed&) = delete;

  uint16_t Port() const { return m_port; }

  // Ends it as systemd does and waits until its ports are free.
  void Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  uint16_t m_port = 0;
};

// A plain HTTP server on `port` as one answers where TLS was expected: the hour-off page
// at once, whatever came in (a TLS hello is no request it waits to finish).
class PlainPageServer {
 public:
  explicit PlainPageServer(uint16_t port) {
    const std::string page = HourOffPage();
    m_answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
               "\r\nConnection: close\r\n\r\n" + page;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int reuse = 1;
    if (setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listen, 4) != 0) {
      close(m_listen);
      throw std::runtime_error("plain server on 127.0.0.1:" + std::to_string(port));
    }
    m_thread = std::thread([this] {
      for (;;) {
        const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        char hello[4096];
        if (recv(client, hello, sizeof hello, 0) > 0) ++m_heard;
        send(client, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
        close(client);
      }
    });
  }
  ~PlainPageServer() {
    shutdown(m_listen, SHUT_RDWR);  // wakes the accept
    m_thread.join();
    close(m_listen);
  }
  PlainPageServer(const PlainPageServer&) = delete;
  PlainPageServer& operator=(const PlainPageServer&) = delete;

  int Heard() const { return m_heard; }

 private:
  std::string m_answer;
  int m_listen = -1;
  std::atomic<int> m_heard{0};
  std::thread m_thread;
};

// The real fetch over TLS, keeping the page it hands SET.
using KeepingSource = KeepingTimePageSource<HttpTimePageSource>;

// How far the time of day SET handed the clock lies from what the four instants give
// for the page at the same instant; zero when SET reckoned by them.
std::chrono::microseconds FromTheInstants(const RecordingClockBackend::Call& call,
                                          const TimePage& page) {
  using namespace std::chrono;
  const SYSTEMTIME utc = ParseStampClock(ExtractStamp(page.text).stamp);
  const auto pastStamp = PastStampByInstants(*page.instants, page.arrival, utc.wSecond);
  if (!pastStamp) return hours(24);
  const nanoseconds expected = hours(utc.wHour) + minutes(utc.wMinute) + seconds(utc.wSecond) +
                               *pastStamp + (call.heldAt - page.arrival);
  nanoseconds apart = (call.target.time_since_epoch() % days(1) - expected) % days(1);
  if (apart > hours(12)) apart -= days(1);
  if (apart < -hours(12)) apart += days(1);
  return round<microseconds>(apart);
}

struct TrustCase {
  const char* name;
  bool pinned;  // by the service's pinned key, else by its certificate as the CA file
};

class SetOverTls : public ::testing::TestWithParam<TrustCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_pair.certificate.empty());
    m_certificate = m_folder.Write("certificate.pem", m_pair.certificate);
    m_timed.emplace(
        std::vector<std::string>{"--port", "0", "--tls-port", "0", "--tls-certificate",
                                 m_certificate, "--tls-key", m_folder.Write("key.pem", m_pair.key)},
        m_folder.Path() + "/timed.log", "https");
    ASSERT_NE(m_timed->Port(), 0) << ReadFile(m_folder.Path() + "/timed.log");
    m_port = m_timed->Port();
  }

  TlsTrust Trust() const {
    return GetParam().pinned ? TlsTrust{tlstest::Pin(m_pair.certificate), {}}
                             : TlsTrust{{}, m_certificate};
  }

  // SET once through `source`; the clock calls it made.
  size_t Set(ITimePageSource& source) {
    const size_t before = m_backend.calls.size();
    TimeCommands(m_log, source, m_clock, m_zone).OnSet();
    return m_backend.calls.size() - before;
  }

  // SET through `source`, refused: no clock call, no time read, the one failure said.
  void ExpectRefused(ITimePageSource& source) {
    m_log.messages.clear();
    EXPECT_EQ(Set(source), 0u);
    EXPECT_EQ(m_log.messages,
              (std::vector<std::u16string>{u"Connecting to the server...\r\n",
                                           u"Cannot connect to the server: 127.0.0.1\r\n"}));
  }

  const tlstest::Folder m_folder;
  const tlstest::Pair m_pair = tlstest::MakePair();
  std::string m_certificate;
  std::optional<RunningTimed> m_timed;
  uint16_t m_port = 0;
  RecordingLog m_log;
  RecordingClockBackend m_backend;
  SystemClock m_clock{m_backend};
  SystemTimeZone m_zone;
};

// SET over TLS reckons by the service's four instants, as over HTTP: the page carries
// them through the TLS records, and the clock is set to within the loopback's delay.
TEST_P(SetOverTls, SetsTheClockByTheServicesInstants) {
  KeepingSource source(TimePageScheme::Https, "127.0.0.1", m_port, Trust(), kPatient);
  ASSERT_EQ(Set(source), 1u) << ::testing::PrintToString(m_log.messages);
  ASSERT_TRUE(source.page.instants.has_value()) << ::testing::PrintToString(source.page.text);
  EXPECT_EQ(FromTheInstants(m_backend.calls.back(), source.page).count(), 0);
  EXPECT_LT(std::chrono::abs(m_backend.calls.back().Error()), 100ms)
      << "error " << m_backend.calls.back().Error().count() << " us";
  EXPECT_EQ(m_log.messages.back().substr(0, 12), u"Time after: ");
}

// Another key on the service's port, its stamp an hour off: refused at the handshake (by
// the CA file) or right after it (by the pin), before a request reaches it.
TEST_P(SetOverTls, AMachineInTheMiddleNeverSetsTheClock) {
  KeepingSource source(TimePageScheme::Https, "127.0.0.1", m_port, Trust(), kPatient);
  ASSERT_EQ(Set(source), 1u) << ::testing::PrintToString(m_log.messages);
  m_timed->Stop();

  const tlstest::Pair other = tlstest::MakePair();
  LoopbackHttpServer page(LoopbackHttpServer::Reply::Http(200, HourOffPage()));
  LoopbackTlsServer middle(page.Port(), m_folder.Write("other.pem", other.certificate),
                           m_folder.Write("other-key.pem", other.key), m_port);
  ExpectRefused(source);
  EXPECT_TRUE(page.Requests().empty());
}

// Plain HTTP on the TLS port, our service's own or a server that answers a page at once,
// is no answer: never a fall back to plain HTTP.
TEST_P(SetOverTls, APlainPageOnTheTlsPortIsRefused) {
  KeepingSource source(TimePageScheme::Https, "127.0.0.1", m_port, Trust(), kPatient);
  m_timed->Stop();
  {
    SCOPED_TRACE("our service over plain HTTP");
    RunningTimed plain({"--port", std::to_string(m_port)}, m_folder.Path() + "/plain.log", "http");
    ASSERT_EQ(plain.Port(), m_port) << ReadFile(m_folder.Path() + "/plain.log");
    ExpectRefused(source);
  }
  {
    SCOPED_TRACE("a page at once");
    PlainPageServer plain(m_port);
    ExpectRefused(source);
    EXPECT_GE(plain.Heard(), 1);
  }
  EXPECT_FALSE(source.page.instants.has_value());
}

const TrustCase kTrustCases[] = {{"PinnedKey", true}, {"CaFile", false}};
INSTANTIATE_TEST_SUITE_P(Trust, SetOverTls, ::testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
