// SPDX-License-Identifier: MIT
// The time page service in this process, on 127.0.0.1, spoken to over raw sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ErrorText.h"
#include "platform/ServiceInstants.h"
#include "support/RefusedStamps.h"
#include "sync/Stamp.h"
#include "sync/StampClock.h"
#include "timed/FakePageClock.h"
#include "timed/Listener.h"
#include "timed/Privileges.h"
#include "timed/RawHttp.h"
#include "timed/ServiceUnderTest.h"
#include "timed/TimePage.h"
#include "timed/TimeService.h"

namespace {

using rawhttp::Answer;
using rawhttp::Seconds;

// Where an answer may arrive within its second. No byte of it, head included, leaves
// before .500, so none arrives before; the room after it is for a loaded machine, not
// a speed goal.
constexpr double kEarliestFraction = 0.50;
constexpr double kLatestFraction = 0.65;

using rawhttp::Fraction;
using rawhttp::SleepUntilFraction;

// Sleeps until the CLOCK_REALTIME instant at (seconds since 1970).
void SleepUntil(double at) {
  timespec due{static_cast<time_t>(at), static_cast<long>((at - static_cast<time_t>(at)) * 1e9)};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
}

std::u16string Widened(const std::string& bytes) {
  std::u16string text;
  for (unsigned char byte : bytes) text.push_back(byte);
  return text;
}

// The answer is the time page, read the way the client reads it, stamped with the
// Universal Time second in which it arrived, and it arrived near the middle of it.
void ExpectTimePage(const Answer& answer) {
  ASSERT_TRUE(answer.complete) << answer.head;
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(rawhttp::Header(answer.head, "Content-Type"), "text/html; charset=us-ascii");
  EXPECT_EQ(rawhttp::Header(answer.head, "Cache-Control"), "no-store");
  const std::string first1024 = answer.body.substr(0, 1024);
  const StampResult stamp = ExtractStamp(Widened(first1024));
  ASSERT_TRUE(stamp.found) << answer.body;
  EXPECT_TRUE(stamp.reportable) << answer.body;
  const SYSTEMTIME clock = ParseStampClock(stamp.stamp);

  tm arrival{};
  gmtime_r(&answer.firstByte.tv_sec, &arrival);
  EXPECT_EQ(clock.wHour, arrival.tm_hour);
  EXPECT_EQ(clock.wMinute, arrival.tm_min);
  EXPECT_EQ(clock.wSecond, arrival.tm_sec);
  EXPECT_GE(Fraction(answer.firstByte), kEarliestFraction);
  EXPECT_LE(Fraction(answer.firstByte), kLatestFraction);
}

class TimeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    UniqueFd listener = OpenListener({"127.0.0.1", 0}, 1024, &error);
    ASSERT_TRUE(listener.Valid()) << error;
    ASSERT_TRUE(m_service.Start(std::move(listener), &error)) << error;
    m_port = m_service.Port();
    ASSERT_NE(m_port, 0);
  }

  static TimeServiceOptions Options() {
    TimeServiceOptions options;
    options.idleTimeoutSeconds = 1;
    options.logErrors = false;
    return options;
  }

  Answer Exchange(const std::string& request) { return rawhttp::Exchange(m_port, request); }

  TimeService m_service{Options()};
  uint16_t m_port = 0;
};

TEST_F(TimeServiceTest, AnswersThePageAtTheMiddleOfTheSecondItNames) {
  struct Case {
    const char* name;
    double sendAt;  // fractional second at which the request goes out
    std::string request;
  };
  const Case cases[] = {
      {"early in the second", 0.05, rawhttp::Get("/cgi-bin/timer.pl")},
      {"just before the middle", 0.45, rawhttp::Get("/cgi-bin/timer.pl")},
      {"just after the middle", 0.55, rawhttp::Get("/cgi-bin/timer.pl")},
      {"late in the second", 0.95, rawhttp::Get("/cgi-bin/timer.pl")},
      {"query ignored", 0.30, rawhttp::Get("/cgi-bin/timer.pl?x=1&y=2")},
      {"HTTP/1.0", 0.70, "GET /cgi-bin/timer.pl HTTP/1.0\r\n\r\n"},
      {"small body ignored", 0.20,
       "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SleepUntilFraction(c.sendAt);
    const timespec sent = rawhttp::RealNow();
    const Answer answer = Exchange(c.request);
    ExpectTimePage(answer);
    // Never more than a second of waiting (with room for a busy machine).
    EXPECT_LT(Seconds(answer.firstByte) - Seconds(sent), 1.15);
  }
}

// A page of its own says when the request was whole and, behind its stamp, when the
// page went out: both between the request's sending and the answer's end, the
// sending in the stamp's second, at or after its middle.
TEST_F(TimeServiceTest, SaysWhenItHadTheRequestAndWhenItSentThePage) {
  const timespec requestSent = rawhttp::RealNow();
  const Answer answer = Exchange(rawhttp::Get("/cgi-bin/timer.pl"));
  const timespec answered = rawhttp::RealNow();
  ExpectTimePage(answer);
  const auto received = ParseServiceInstant(rawhttp::Header(answer.head, "Time-Received"));
  const auto sent = SentInstantIn(answer.body, 0);
  ASSERT_TRUE(received) << answer.head;
  ASSERT_TRUE(sent) << answer.body;
  auto instant = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  EXPECT_GE(*received, instant(requestSent));
  EXPECT_GE(*sent, *received);
  EXPECT_LE(*sent, instant(answered));
  EXPECT_GE(*sent % std::chrono::seconds(1), std::chrono::milliseconds(500));
  const SYSTEMTIME stamp = ParseStampClock(ExtractStamp(Widened(answer.body)).stamp);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*sent).count() % 60, stamp.wSecond);
}

// The request's instant is the kernel's stamp of the read that completed it, where the
// kernel stamps: against a page clock of the test's, a fortnight ahead of the real one,
// the stamp shows as a real instant after the request's last part was sent. Where the
// kernel refuses stamps, it is the service's own reading, on the page clock.
TEST(TimeServiceArrival, TheRequestsInstantIsTheStampOfItsLastByte) {
  for (const StampCase& c : kStampCases) {
    SCOPED_TRACE(c.name);
    std::optional<RefusedStamps> refusing;
    if (c.refusal) refusing.emplace(*c.refusal);
    FakePageClock clock;
    TimeServiceOptions options;
    options.logErrors = false;
    ServiceUnderTest service(options, "127.0.0.1", clock);
    const rawhttp::Socket socket = rawhttp::Connect(service.Port());
    ASSERT_TRUE(rawhttp::SendAll(socket, "GET /cgi-bin/timer.pl HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const timespec lastPart = rawhttp::RealNow();
    ASSERT_TRUE(rawhttp::SendAll(socket, "Host: a\r\n\r\n"));
    const Answer answer = rawhttp::Read(socket, 5000);
    const timespec answered = rawhttp::RealNow();
    ASSERT_TRUE(answer.complete) << answer.head;
    const auto received = ParseServiceInstant(rawhttp::Header(answer.head, "Time-Received"));
    ASSERT_TRUE(received) << answer.head;
    if (c.refusal) {
      EXPECT_GE(*received, rawhttp::Instant(FakePageClock::kStart));
    } else {
      EXPECT_GE(*received, rawhttp::Instant(lastPart));
      EXPECT_LE(*received, rawhttp::Instant(answered));
    }
  }
}

// The head goes out before a half second and the body after it; the page must wait
// for the half second after the body. The pauses are planned from the instants the
// bytes really left, and the connection has all the time it needs, so a slow machine
// changes when things happen but not what is checked.
TEST(TimeServiceWait, CountsFromTheLastByteOfTheRequest) {
  TimeServiceOptions options;
  options.idleTimeoutSeconds = 60;
  options.requestDeadlineSeconds = 60;
  options.logErrors = false;
  TimeService service(options);
  std::string error;
  UniqueFd listener = OpenListener({"127.0.0.1", 0}, 16, &error);
  ASSERT_TRUE(listener.Valid()) << error;
  ASSERT_TRUE(service.Start(std::move(listener), &error)) << error;

  const rawhttp::Socket socket = rawhttp::Connect(service.Port());
  SleepUntilFraction(0.20);
  const timespec headSent = rawhttp::RealNow();
  ASSERT_TRUE(rawhttp::SendAll(
      socket, "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n"));
  // Past the half second the head alone would have had.
  const timespec headDue = NextHalfSecond(headSent);
  SleepUntil(Seconds(headDue) + 0.20);
  const timespec bodySent = rawhttp::RealNow();
  ASSERT_TRUE(rawhttp::SendAll(socket, "hello"));
  const Answer answer = rawhttp::Read(socket, 5000);
  ExpectTimePage(answer);
  EXPECT_GE(Seconds(answer.firstByte), Seconds(NextHalfSecond(bodySent)) - 0.001);
}

TEST_F(TimeServiceTest, HeadGivesTheHeadersWithoutTheBody) {
  const rawhttp::Socket socket = rawhttp::Connect(m_port);
  ASSERT_TRUE(rawhttp::SendAll(socket, rawhttp::Get("/cgi-bin/timer.pl", "HEAD")));
  const Answer answer = rawhttp::Read(socket, 5000, /*noBody=*/true);
  ASSERT_TRUE(answer.complete);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(rawhttp::Header(answer.head, "Cache-Control"), "no-store");
  EXPECT_GT(std::stoul(rawhttp::Header(answer.head, "Content-Length")), 0u);
  EXPECT_GE(Fraction(answer.firstByte), kEarliestFraction);
  EXPECT_LE(Fraction(answer.firstByte), kLatestFraction);
  // Nothing follows the head.
  pollfd more{socket.Get(), POLLIN, 0};
  if (::poll(&more, 1, 300) > 0) {
    char byte;
    EXPECT_LE(::recv(socket.Get(), &byte, 1, MSG_DONTWAIT), 0);
  }
}

TEST_F(TimeServiceTest, OtherPathsAreNotFound) {
  using namespace std::string_literals;
  for (const std::string& path :
       {"/"s, "/cgi-bin/timer.pl/"s, "/cgi-bin/timer.plx"s, "/cgi-bin/timer"s, "/CGI-BIN/timer.pl"s,
        "/cgi-bin//timer.pl"s, "/../etc/passwd"s, "/index.html"s,
        // A NUL byte, encoded or as it is, ends a C string but not the path.
        "/cgi-bin/timer.pl%00.html"s, "/cgi-bin/timer.pl%00"s, "/cgi-bin/timer.pl\0.html"s}) {
    SCOPED_TRACE(path);
    const Answer answer = Exchange(rawhttp::Get(path));
    ASSERT_TRUE(answer.complete) << answer.head;
    EXPECT_TRUE(answer.status == 404 || answer.status == 400) << answer.head;
    EXPECT_EQ(answer.body.find("UTC"), std::string::npos);
  }
}

// The path as the HTTP layer decodes it is the page's path.
TEST_F(TimeServiceTest, AnEncodedPathOfThePageIsThePage) {
  ExpectTimePage(Exchange(rawhttp::Get("/cgi-bin/timer%2Epl?x=%00")));
}

// As a client sends it through a proxy.
TEST_F(TimeServiceTest, TheAbsoluteFormOfThePageIsThePage) {
  ExpectTimePage(Exchange(rawhttp::Get("http://127.0.0.1/cgi-bin/timer.pl")));
}

// A client that asks for another path first (as some time tools do for "/") goes on
// to ask for the page on the same connection.
TEST_F(TimeServiceTest, AConnectionOutlivesANotFound) {
  const rawhttp::Socket socket = rawhttp::Connect(m_port);
  ASSERT_TRUE(rawhttp::SendAll(socket, rawhttp::Get("/")));
  const Answer missing = rawhttp::Read(socket, 5000);
  ASSERT_TRUE(missing.complete);
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.closed);
  ASSERT_TRUE(rawhttp::SendAll(socket, rawhttp::Get("/cgi-bin/timer.pl")));
  ExpectTimePage(rawhttp::Read(socket, 5000));
}

TEST_F(TimeServiceTest, OtherMethodsAreNotAllowed) {
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    const Answer answer = Exchange(std::string(method) +
                                   " /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n"
                                   "Content-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, 405);
    EXPECT_EQ(rawhttp::Header(answer.head, "Allow"), "GET, HEAD");
  }
}

TEST_F(TimeServiceTest, RefusesMalformedAndOversizedRequests) {
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: the connection is closed without an answer
  };
  const Case cases[] = {
      {"no protocol version", "GET /cgi-bin/timer.pl\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /cgi-bin/timer.pl HTTP/1.1\r\n\r\n", 400},
      {"header line without colon", "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n",
       400},
      {"unreadable Content-Length",
       "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", 400},
      {"unknown protocol version", "GET /cgi-bin/timer.pl HTTP/9.9\r\nHost: a\r\n\r\n", 505},
      {"oversized header",
       "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20000, 'a') +
           "\r\n\r\n",
       431},
      {"oversized request line",
       "GET /cgi-bin/timer.pl?" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
      {"announced body over the limit",
       "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n", 413},
      {"chunked body over the limit",
       "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
           std::string(4096, 'a') + "\r\n0\r\n\r\n",
       413},
      // The path comes before the length, as for an announced one.
      {"chunked body over the limit to another path",
       "GET /elsewhere HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
           std::string(4096, 'a') + "\r\n0\r\n\r\n",
       404},
      // The HTTP layer drops a request line of one word without a word back.
      {"one-word request line", "GARBAGE\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Exchange(c.request);
    if (c.status == 0) {
      EXPECT_TRUE(answer.closed);
      EXPECT_EQ(answer.status, 0) << answer.head;
    } else {
      EXPECT_EQ(answer.status, c.status) << answer.head;
    }
  }
}

// A body whose end is in doubt is never read: what follows it could be taken for a
// request by us and for part of the body by a proxy in front.
TEST_F(TimeServiceTest, RefusesFramingInDoubtAndCloses) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"two lengths",
       "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
       "Content-Length: 6\r\n\r\nabcdef"},
      {"two equal lengths",
       "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
       "content-length: 5\r\n\r\nabcde"},
      {"length and chunked",
       "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked and length",
       "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
      {"HTTP/1.1 without Host", "GET /cgi-bin/timer.pl HTTP/1.1\r\n\r\n"},
      {"two Hosts", "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"a space in the target", "GET /cgi-bin/timer.pl x HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Followed by a whole request, which must not be answered.
    const rawhttp::Socket socket = rawhttp::Connect(m_port);
    ASSERT_TRUE(rawhttp::SendAll(socket, c.request + rawhttp::Get("/elsewhere")));
    const Answer answer = rawhttp::Read(socket, 5000);
    ASSERT_TRUE(answer.complete) << answer.head;
    EXPECT_EQ(answer.status, 400) << answer.head;
    EXPECT_EQ(rawhttp::Header(answer.head, "Connection"), "close");
    EXPECT_EQ(answer.body.find("HTTP/1.1"), std::string::npos) << answer.body;
    const Answer next = rawhttp::Read(socket, 5000);
    EXPECT_TRUE(next.closed);
    EXPECT_EQ(next.status, 0) << next.head;
  }
}

TEST_F(TimeServiceTest, AHeldAnswerDoesNotDelayOtherClients) {
  SleepUntilFraction(0.55);  // the page now waits almost a second
  const rawhttp::Socket held = rawhttp::Connect(m_port);
  ASSERT_TRUE(rawhttp::SendAll(held, rawhttp::Get("/cgi-bin/timer.pl")));
  const Answer other = Exchange(rawhttp::Get("/elsewhere"));
  const Answer page = rawhttp::Read(held, 5000);
  ASSERT_TRUE(other.complete);
  EXPECT_EQ(other.status, 404);
  ExpectTimePage(page);
  EXPECT_LT(Seconds(other.firstByte), Seconds(page.firstByte) - 0.5);
}

TEST_F(TimeServiceTest, AHalfSentRequestDoesNotDelayOtherClients) {
  const rawhttp::Socket slow = rawhttp::Connect(m_port);
  ASSERT_TRUE(rawhttp::SendAll(slow, "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n"));
  SleepUntilFraction(0.10);
  const timespec sent = rawhttp::RealNow();
  const Answer page = Exchange(rawhttp::Get("/cgi-bin/timer.pl"));
  ExpectTimePage(page);
  EXPECT_LT(Seconds(page.firstByte) - Seconds(sent), 1.15);
}

TEST_F(TimeServiceTest, SilentClientsAreDisconnectedAfterTheIdleTime) {
  struct Case {
    const char* name;
    const char* sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a request head", "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rawhttp::Socket socket = rawhttp::Connect(m_port);
    ASSERT_TRUE(rawhttp::SendAll(socket, c.sent));
    const timespec start = rawhttp::RealNow();
    // One second of idle time, looked at four times a second.
    const Answer answer = rawhttp::Read(socket, 5000);
    EXPECT_TRUE(answer.closed);
    EXPECT_NE(answer.status, 200);
    EXPECT_GE(Seconds(rawhttp::RealNow()) - Seconds(start), 0.5);
  }
}

TEST_F(TimeServiceTest, AKeptAliveConnectionGetsEveryAnswerOnTime) {
  const rawhttp::Socket socket = rawhttp::Connect(m_port);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rawhttp::SendAll(socket, rawhttp::Get("/cgi-bin/timer.pl")));
    ExpectTimePage(rawhttp::Read(socket, 5000));
  }
}

TEST_F(TimeServiceTest, ManyClientsAtOnceAllGetTheirPage) {
  std::vector<rawhttp::Socket> sockets;
  for (int i = 0; i < 200; ++i) {
    sockets.push_back(rawhttp::Connect(m_port));
    ASSERT_TRUE(sockets.back().Valid());
    ASSERT_TRUE(rawhttp::SendAll(sockets.back(), rawhttp::Get("/cgi-bin/timer.pl")));
  }
  for (const rawhttp::Socket& socket : sockets) ExpectTimePage(rawhttp::Read(socket, 5000));
}

// A crowd held for one half second is answered over some milliseconds past it; the
// last of it needs its instants most, and gets them like the first: Time-Received no
// later than the sending, and the sending in the second the stamp names.
TEST(TimeServiceCrowd, EveryAnswerCarriesItsOwnInstants) {
  // One thread serves the crowd, so that it takes some milliseconds past the instant.
  TimeServiceOptions options;
  options.threads = 1;
  options.logErrors = false;
  TimeService service(options);
  std::string error;
  UniqueFd listener = OpenListener({"127.0.0.1", 0}, 1024, &error);
  ASSERT_TRUE(listener.Valid()) << error;
  ASSERT_TRUE(service.Start(std::move(listener), &error)) << error;
  const uint16_t port = service.Port();
  constexpr int kClients = 400;
  std::vector<rawhttp::Socket> sockets;
  rawhttp::SleepUntilFraction(0.1);
  for (int i = 0; i < kClients; ++i) {
    // From eight loopback addresses, as a crowd comes from many.
    const std::string from = "127.0.0." + std::to_string(2 + i % 8);
    sockets.push_back(rawhttp::Connect(port, from.c_str()));
    ASSERT_TRUE(sockets.back().Valid()) << from;
    ASSERT_TRUE(rawhttp::SendAll(sockets.back(), rawhttp::Get("/cgi-bin/timer.pl")));
  }
  int withInstants = 0;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const Answer answer = rawhttp::Read(sockets[i], 5000);
    ASSERT_TRUE(answer.complete) << answer.head;
    const auto received = ParseServiceInstant(rawhttp::Header(answer.head, "Time-Received"));
    const auto sent = SentInstantIn(answer.body, 0);
    ASSERT_TRUE(received) << answer.head;
    ASSERT_TRUE(sent) << answer.body;
    EXPECT_LE(*received, *sent);
    const SYSTEMTIME stamp = ParseStampClock(ExtractStamp(Widened(answer.body)).stamp);
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*sent).count() % 60, stamp.wSecond);
    ++withInstants;
  }
  EXPECT_EQ(withInstants, kClients);
}

// A burst of connects far deeper than one listen queue (here 256): every one is taken
// in at once and answered at the half second, none left to the client's SYN retry a
// second later.
TEST(TimeServiceCrowd, ABurstOfConnectsIsAllAnsweredWithoutASecondWave) {
  // Each client holds a descriptor here and one in the service.
  const unsigned long files = RaiseFileLimit();
  if (files < 2000) GTEST_SKIP() << "an open-file limit of " << files << " is too low";
  const unsigned clients = static_cast<unsigned>(std::min(3000ul, (files - 500) / 2));
  TimeServiceOptions options;
  options.logErrors = false;
  TimeService service(options);
  std::string error;
  UniqueFd listener = OpenListener({"127.0.0.1", 0}, 256, &error);
  ASSERT_TRUE(listener.Valid()) << error;
  ASSERT_TRUE(service.Start(std::move(listener), &error)) << error;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(service.Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct Client {
    rawhttp::Socket socket;
    double started = 0, connected = 0;
    std::string data;
    bool closed = false;
  };
  std::vector<Client> burst(clients);
  SleepUntilFraction(0.1);
  for (unsigned i = 0; i < clients; ++i) {
    Client& c = burst[i];
    c.socket = rawhttp::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(c.socket.Valid());
    // From 16 loopback addresses, each port picked at connect by the whole address pair.
    const int on = 1;
    ::setsockopt(c.socket.Get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + i % 16);
    ASSERT_EQ(::bind(c.socket.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    c.started = Seconds(rawhttp::RealNow());
    const int connected = ::connect(c.socket.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << ErrorText(errno);
  }
  const std::string request = rawhttp::Get("/cgi-bin/timer.pl");
  std::vector<pollfd> ready(clients);
  for (unsigned open = clients; open > 0;) {
    for (unsigned i = 0; i < clients; ++i) {
      const Client& c = burst[i];
      ready[i] = {c.closed ? -1 : c.socket.Get(),
                  static_cast<short>(c.connected == 0 ? POLLOUT : POLLIN), 0};
    }
    ASSERT_GT(::poll(ready.data(), ready.size(), 5000), 0) << open << " still open";
    for (unsigned i = 0; i < clients; ++i) {
      Client& c = burst[i];
      if (ready[i].revents == 0 || c.closed) continue;
      if (c.connected == 0) {
        c.connected = Seconds(rawhttp::RealNow());
        ASSERT_EQ(::send(c.socket.Get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        continue;
      }
      char buffer[2048];
      const ssize_t got = ::recv(c.socket.Get(), buffer, sizeof buffer, 0);
      if (got > 0) {
        c.data.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        c.closed = true;
        --open;
      }
    }
  }
  unsigned answered = 0, secondLate = 0;
  for (const Client& c : burst) {
    answered +=
        c.data.compare(0, 12, "HTTP/1.1 200") == 0 && c.data.find(" UTC<") != std::string::npos;
    secondLate += c.connected - c.started >= 0.9;
  }
  EXPECT_EQ(answered, clients);
  EXPECT_EQ(secondLate, 0u);
}

// A stop gives the answers held for their half second, closes the connections still
// sending their request, and then the socket.
TEST_F(TimeServiceTest, StopAnswersHeldRequestsAndClosesTheRest) {
  SleepUntilFraction(0.55);
  const rawhttp::Socket held = rawhttp::Connect(m_port);
  const rawhttp::Socket partial = rawhttp::Connect(m_port);
  ASSERT_TRUE(rawhttp::SendAll(held, rawhttp::Get("/cgi-bin/timer.pl")));
  ASSERT_TRUE(rawhttp::SendAll(partial, "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n"));
  SleepUntilFraction(0.75);  // the page is held until the next half second
  m_service.Stop();
  EXPECT_EQ(m_service.Port(), 0);
  const Answer answer = rawhttp::Read(held, 2000);
  ExpectTimePage(answer);
  EXPECT_EQ(rawhttp::Header(answer.head, "Connection"), "close");
  EXPECT_TRUE(rawhttp::ClosedWithin(held, 2000));
  const Answer none = rawhttp::Read(partial, 2000);
  EXPECT_TRUE(none.closed);
  EXPECT_EQ(none.status, 0);
  EXPECT_FALSE(rawhttp::Connect(m_port).Valid());
}

}  // namespace
