// SPDX-License-Identifier: MIT
// Who gets a place at the time page service: the limit per address, the request
// deadline, the pool that the file limit sizes, the oldest incomplete request giving
// way, and the summary that stands in for a line per refused connection. Where the rule
// needs no real half second, the service counts them on a clock the test drives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ServiceInstants.h"
#include "timed/CapturedStderr.h"
#include "timed/FakePageClock.h"
#include "timed/Listener.h"
#include "timed/RawHttp.h"
#include "timed/ServiceUnderTest.h"
#include "timed/TimePage.h"
#include "timed/TimeService.h"

namespace {

using rawhttp::Answer;
using rawhttp::Seconds;

// Long enough that only the rule under test can close a connection.
constexpr unsigned kForever = 600;

TimeServiceOptions Quiet() {
  TimeServiceOptions options;
  options.idleTimeoutSeconds = kForever;
  options.requestDeadlineSeconds = kForever;
  options.perAddressLimit = 0;
  options.logErrors = false;
  return options;
}

// A service on 127.0.0.1 with the given options, its half seconds on `clock`.
class Service : public ServiceUnderTest {
 public:
  explicit Service(const TimeServiceOptions& options, const PageClock& clock = PageClock::Real())
      : ServiceUnderTest(options, "127.0.0.1", clock) {}
};

const std::string kPageRequest = rawhttp::Get("/cgi-bin/timer.pl");

// Whether count() becomes `value` within a generous deadline.
template <typename Count>
bool Becomes(Count count, size_t value) {
  const double end = Seconds(rawhttp::RealNow()) + 10;
  while (count() != value) {
    if (Seconds(rawhttp::RealNow()) > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether the service holds `open` connections within a generous deadline.
bool OpenBecomes(const TimeService& service, unsigned open) {
  return Becomes([&] { return service.OpenConnections(); }, open);
}

// The instant a page says it was sent, as a timespec.
std::optional<timespec> SentAt(const std::string& body) {
  const auto sent = SentInstantIn(body, 0);
  if (!sent) return std::nullopt;
  return timespec{static_cast<time_t>(sent->count() / 1'000'000'000),
                  static_cast<long>(sent->count() % 1'000'000'000)};
}

// A moment after the half second of `second`, where the held clock answers what is
// due then and holds what comes next until the next half second.
timespec JustPastHalf(time_t second) {
  return {second, 500'000'100};
}

TEST(TimeServiceLimits, OneAddressHoldsNoMoreThanItsLimit) {
  TimeServiceOptions options = Quiet();
  options.perAddressLimit = 3;
  FakePageClock clock;
  Service service(options, clock);
  std::vector<rawhttp::Socket> held;
  for (int i = 0; i < 3; ++i) held.push_back(rawhttp::Connect(service.Port(), "127.0.0.1"));
  // Taken in first: the serving threads' queues do not keep the order of connections
  // that come within a moment of each other.
  ASSERT_TRUE(OpenBecomes(service.Get(), 3u));
  const rawhttp::Socket extra = rawhttp::Connect(service.Port(), "127.0.0.1");
  ASSERT_TRUE(extra.Valid());
  EXPECT_TRUE(rawhttp::ClosedWithin(extra, 5000));
  // Another address is not held up, and a place given back is taken again.
  const rawhttp::Socket other = rawhttp::Connect(service.Port(), "127.0.0.2");
  ASSERT_TRUE(rawhttp::SendAll(other, kPageRequest));
  EXPECT_TRUE(IsPage(rawhttp::Read(other, 5000)));
  held.pop_back();
  // The close is seen: two of the first three and the other address's are left.
  EXPECT_TRUE(OpenBecomes(service.Get(), 3u));
  const rawhttp::Socket again = rawhttp::Connect(service.Port(), "127.0.0.1");
  ASSERT_TRUE(rawhttp::SendAll(again, kPageRequest));
  EXPECT_TRUE(IsPage(rawhttp::Read(again, 5000)));
  EXPECT_EQ(service.Get().Counts().overAddressLimit, 1u);
}

TEST(TimeServiceLimits, ARequestNotWholeByItsDeadlineIsCutOff) {
  struct Case {
    const char* name;
    bool answeredBefore;  // a kept-alive connection: the deadline counts from the last answer
  };
  for (const Case& c : {Case{"fresh connection", false}, Case{"kept alive", true}}) {
    SCOPED_TRACE(c.name);
    TimeServiceOptions options = Quiet();
    options.requestDeadlineSeconds = 2;
    FakePageClock clock;
    Service service(options, clock);
    const rawhttp::Socket socket = rawhttp::Connect(service.Port());
    if (c.answeredBefore) {
      ASSERT_TRUE(rawhttp::SendAll(socket, kPageRequest));
      ASSERT_TRUE(IsPage(rawhttp::Read(socket, 5000)));
    }
    const timespec start = rawhttp::RealNow();
    ASSERT_TRUE(rawhttp::SendAll(socket, "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nX: "));
    // A byte now and then: never silent, never done.
    bool closed = false;
    while (!closed && Seconds(rawhttp::RealNow()) - Seconds(start) < 20) {
      closed = rawhttp::ClosedWithin(socket, 250) || !rawhttp::SendAll(socket, "x");
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(Seconds(rawhttp::RealNow()) - Seconds(start), 1.5);
    EXPECT_EQ(service.Get().Counts().pastDeadline, 1u);
  }
}

TEST(TimeServiceLimits, WhenThePoolIsFullTheOldestIncompleteRequestGivesWay) {
  TimeServiceOptions options = Quiet();
  options.connectionLimit = 4;
  FakePageClock clock;
  Service service(options, clock);
  ASSERT_EQ(service.Get().ConnectionLimit(), 4u);
  std::vector<rawhttp::Socket> incomplete;
  for (unsigned i = 0; i < 4; ++i) {
    incomplete.push_back(rawhttp::Connect(service.Port()));
    ASSERT_TRUE(rawhttp::SendAll(incomplete.back(), "GET /cgi-bin/timer.pl HTTP/1.1\r\n"));
    // Admitted in this order.
    ASSERT_TRUE(OpenBecomes(service.Get(), i + 1));
  }
  const rawhttp::Socket newcomer = rawhttp::Connect(service.Port());
  ASSERT_TRUE(rawhttp::SendAll(newcomer, kPageRequest));
  EXPECT_TRUE(IsPage(rawhttp::Read(newcomer, 5000)));
  EXPECT_TRUE(rawhttp::ClosedWithin(incomplete[0], 1000));
  for (size_t i = 1; i < incomplete.size(); ++i)
    EXPECT_FALSE(rawhttp::ClosedWithin(incomplete[i], 100)) << i;
  EXPECT_EQ(service.Get().Counts().gaveWay, 1u);
}

TEST(TimeServiceLimits, WhenEveryPlaceIsAnsweringANewcomerWaitsOutside) {
  TimeServiceOptions options = Quiet();
  options.connectionLimit = 2;
  FakePageClock clock;
  const time_t second = FakePageClock::kStart.tv_sec;
  clock.HoldAt({second, 200'000'000});
  Service service(options, clock);
  // Both places answer for three half seconds: three pipelined requests each, answered
  // one at each. Between two answers a place waits only for the microseconds it takes
  // to read the next request, at the half second; the newcomer knocks once both next
  // requests are held.
  const std::string three =
      kPageRequest + kPageRequest +
      "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::vector<rawhttp::Socket> answering;
  for (int i = 0; i < 2; ++i) {
    answering.push_back(rawhttp::Connect(service.Port()));
    ASSERT_TRUE(rawhttp::SendAll(answering.back(), three));
  }
  const auto held = [&] { return service.Get().HeldAnswers(); };
  ASSERT_TRUE(Becomes(held, 2));
  clock.HoldAt(JustPastHalf(second));
  std::vector<Answer> firsts;
  for (const rawhttp::Socket& socket : answering) firsts.push_back(rawhttp::Read(socket, 5000));
  for (const Answer& page : firsts) ASSERT_TRUE(IsPage(page));
  // Just past a half second: the next answers go out at the next one.
  ASSERT_TRUE(Becomes(held, 2));
  const rawhttp::Socket newcomer = rawhttp::Connect(service.Port());
  EXPECT_TRUE(rawhttp::ClosedWithin(newcomer, 5000));
  // One answer a half second on each, read in turn (a read takes all that has arrived).
  for (int i = 0; i < 2; ++i) {
    // Moved on only once both requests wait for it: one read after would miss it.
    ASSERT_TRUE(Becomes(held, 2)) << i;
    clock.HoldAt(JustPastHalf(second + 1 + i));
    for (const rawhttp::Socket& socket : answering)
      EXPECT_TRUE(IsPage(rawhttp::Read(socket, 5000))) << i;
  }
  EXPECT_GE(service.Get().Counts().poolFull, 1u);
}

// A held page is made for the second of its half second while it waits; when the clock
// steps past that second before the page goes, the page names the second it is sent in,
// in its stamp, its sending instant and its Date.
TEST(TimeServiceClock, APageHeldAcrossAStepNamesTheSecondItIsSentIn) {
  const time_t second = FakePageClock::kStart.tv_sec;
  struct Case {
    const char* name;
    timespec to;  // where the clock steps while the page is held
  };
  const Case cases[] = {
      {"a few seconds on", JustPastHalf(second + 7)},
      {"a minute on, to another minute", JustPastHalf(second + 61)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePageClock clock;
    clock.HoldAt({second, 100'000'000});
    Service service(Quiet(), clock);
    const rawhttp::Socket socket = rawhttp::Connect(service.Port());
    ASSERT_TRUE(rawhttp::SendAll(socket, kPageRequest));
    ASSERT_TRUE(Becomes([&] { return service.Get().HeldAnswers(); }, 1));
    clock.HoldAt(c.to);
    const Answer page = rawhttp::Read(socket, 5000);
    ASSERT_TRUE(IsPage(page)) << page.head;
    EXPECT_EQ(page.body, TimePage(*SentAt(page.body)));
    EXPECT_EQ(SentAt(page.body)->tv_sec, c.to.tv_sec);
    tm utc{};
    gmtime_r(&c.to.tv_sec, &utc);
    char date[40];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    EXPECT_EQ(rawhttp::Header(page.head, "Date"), date);
  }
}

// However many requests a client pipelines, its connection ends after so many answers
// or so long, the last answer saying so.
TEST(TimeServiceLimits, AConnectionsLifeIsBounded) {
  struct Case {
    const char* name;
    unsigned requestsPerConnection;
    unsigned lifetimeSeconds;
    std::string request;  // pipelined 1000 times
    size_t fewestAnswers, mostAnswers;
  };
  const TimeServiceOptions defaults;
  const Case cases[] = {
      {"by default", defaults.requestsPerConnection, defaults.connectionLifetimeSeconds,
       rawhttp::Get("/elsewhere"), 100, 100},
      {"three answers", 3, 0, rawhttp::Get("/elsewhere"), 3, 3},
      // Answered one a second; the answer asked for after a second is the last.
      {"one second", 0, 1, kPageRequest, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeServiceOptions options = Quiet();
    options.requestsPerConnection = c.requestsPerConnection;
    options.connectionLifetimeSeconds = c.lifetimeSeconds;
    Service service(options);
    const rawhttp::Socket socket = rawhttp::Connect(service.Port());
    std::string pipelined;
    for (int i = 0; i < 1000; ++i) pipelined += c.request;
    ASSERT_TRUE(rawhttp::SendAll(socket, pipelined));
    bool closed = false;
    const std::string answers = rawhttp::ReadUntilClosed(socket, 20000, &closed);
    EXPECT_TRUE(closed);
    size_t count = 0;
    for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos;
         at = answers.find("HTTP/1.1 ", at + 1))
      ++count;
    EXPECT_GE(count, c.fewestAnswers);
    EXPECT_LE(count, c.mostAnswers);
    const std::string lastHead = answers.substr(answers.rfind("HTTP/1.1 "));
    EXPECT_EQ(rawhttp::Header(lastHead.substr(0, lastHead.find("\r\n\r\n")), "Connection"),
              "close");
  }
}

TEST(TimeServiceLimits, ThePoolIsSizedFromTheFileLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<rlim_t> limits{1000};
  // Beyond the 16,384 that was once a fixed cap, where the machine allows it.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max >= 18000) limits.push_back(18000);
  for (rlim_t soft : limits) {
    SCOPED_TRACE(soft);
    rlimit limit = saved;
    limit.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    TimeServiceOptions options = Quiet();
    options.connectionLimit = 0;
    Service service(options);
    const unsigned pool = service.Get().ConnectionLimit();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LT(pool, soft);
    EXPECT_GT(pool, soft * 9 / 10);
  }
}

unsigned long long SumOf(const std::string& text, const std::regex& pattern) {
  unsigned long long sum = 0;
  for (std::sregex_iterator i(text.begin(), text.end(), pattern), end; i != end; ++i)
    sum += std::stoull((*i)[1]);
  return sum;
}

TEST(TimeServiceLimits, RefusalsAreSummedUpNotLoggedOneByOne) {
  CapturedStderr captured;
  {
    TimeServiceOptions options = Quiet();
    options.perAddressLimit = 1;
    options.reportSeconds = 1;
    options.logErrors = true;
    Service service(options);
    const rawhttp::Socket kept = rawhttp::Connect(service.Port());
    ASSERT_TRUE(OpenBecomes(service.Get(), 1u));
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(rawhttp::ClosedWithin(rawhttp::Connect(service.Port()), 5000));
    const std::regex refused("refused ([0-9]+) connections over the per-address limit");
    for (int waited = 0; waited < 100 && SumOf(captured.Text(), refused) < 300; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  captured.Stop();
  const std::string text = captured.Text();
  EXPECT_EQ(SumOf(text, std::regex("refused ([0-9]+) connections over the per-address limit")),
            300u)
      << text;
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 4) << text;
}

}  // namespace
