// SPDX-License-Identifier: MIT
// The time page, the half-second instant, the command line and the listening socket.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/ServiceInstants.h"
#include "sync/Stamp.h"
#include "sync/StampClock.h"
#include "timed/CommandLine.h"
#include "timed/Listener.h"
#include "timed/Privileges.h"
#include "timed/TimePage.h"

namespace {

// Gives each byte one UTF-16 unit of the same value. Going through unsigned char keeps a byte
// above 127 from being sign-extended, and for pure ASCII the result is exactly the decoded text.
std::u16string Widened(const std::string& bytes) {
  std::u16string text;
  for (unsigned char byte : bytes) text.push_back(byte);
  return text;
}

// Builds the page for a known second, checks its raw bytes, then runs it through the client's own
// ExtractStamp and ParseStampClock, so a change on either side that breaks the agreement shows
// here.
TEST(TimePage, ReadsAsTheClientReadsIt) {
  struct Case {
    const char* name;
    time_t second;
    const char* date;
    int hour, minute, second_;
  };
  // The clock fields follow from the second: 1798160583 lies 3783 s past midnight, which is
  // 01:03:03 and needs a leading zero in every field. The last row exceeds 2147483647, the largest
  // signed 32-bit time.
  const Case cases[] = {
      {"epoch", 0, "Thu, 01 Jan 1970", 0, 0, 0},
      {"single digits padded", 1798160583, "Fri, 25 Dec 2026", 1, 3, 3},
      {"last second of a leap day", 1709251199, "Thu, 29 Feb 2024", 23, 59, 59},
      {"past 2038", 2240697599, "Tue, 01 Jan 2041", 23, 59, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = TimePage(c.second);
    // The page must have the same length for every second, so any variable field has to be padded
    // to a fixed width.
    EXPECT_EQ(page.size(), TimePage(0).size());
    // The text takes 13 characters and a terminating null, which fits in 16. The leading '>' ties
    // the match to a time that directly follows a tag.
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, ">%02d:%02d:%02d UTC", c.hour, c.minute, c.second_);
    const size_t at = page.find(stamp);
    ASSERT_NE(at, std::string::npos) << page;
    EXPECT_LT(at + std::strlen(stamp), 1024u);
    EXPECT_NE(page.find(c.date), std::string::npos) << page;
    // The client takes "utc" anywhere over "UTC", and the first "UTC": there is one.
    EXPECT_EQ(page.find("utc"), std::string::npos);
    EXPECT_EQ(page.find("UTC"), page.rfind("UTC"));
    for (unsigned char byte : page) EXPECT_LT(byte, 128) << "not ASCII";

    const StampResult result = ExtractStamp(Widened(page));
    ASSERT_TRUE(result.found);
    EXPECT_TRUE(result.reportable);
    // The extracted stamp starts after the '>', hence stamp + 1: for the second row it is
    // "01:03:03 UTC".
    EXPECT_EQ(result.stamp, Widened(std::string(stamp + 1)));
    const SYSTEMTIME clock = ParseStampClock(result.stamp);
    EXPECT_EQ(clock.wHour, c.hour);
    EXPECT_EQ(clock.wMinute, c.minute);
    EXPECT_EQ(clock.wSecond, c.second_);
  }
}

// The page that says its sending instant reads as the plain page does up to its marker,
// and the instant behind the marker reads back exactly; one length from 1000 to 9999.
TEST(TimePage, SaysItsSendingBehindTheMarkerOnly) {
  // The odd 123 ns in the first instant would be lost by any rounding to micro- or milliseconds.
  // The last two are the first and last years with four digits, where the length must still hold.
  const timespec instants[] = {{1798160583, 500'000'123},
                               {1, 0},
                               {253402300799, 999'999'999},   // 9999-12-31 23:59:59
                               {-30610224000, 500'000'000}};  // 1000-01-01 00:00:00
  for (const timespec& sent : instants) {
    SCOPED_TRACE(sent.tv_sec);
    const std::string page = TimePage(sent);
    // TimePage is overloaded: a bare second gives the plain page, a timespec the page that also
    // carries its sending instant.
    const std::string plain = TimePage(sent.tv_sec);
    EXPECT_EQ(page.size(), TimePage(timespec{}).size());
    const size_t marker = page.find("UTC");
    ASSERT_NE(marker, std::string::npos);
    // The + 3 takes in "UTC" itself, so both pages must agree byte for byte through the end of the
    // marker.
    EXPECT_EQ(page.substr(0, marker + 3), plain.substr(0, marker + 3));
    EXPECT_EQ(ExtractStamp(Widened(page)).stamp, ExtractStamp(Widened(plain)).stamp);
    EXPECT_EQ(page.find("utc"), std::string::npos);
    EXPECT_EQ(page.rfind("UTC"), marker);
    EXPECT_LT(page.size(), 1024u);
    const size_t lead = page.find(kSentLead);
    ASSERT_NE(lead, std::string::npos);
    // The instant has to stand after the marker, since everything up to it must match the plain
    // page.
    EXPECT_GT(lead, marker);
    const size_t from = lead + kSentLead.size();
    const size_t tail = page.find(kSentTail, from);
    ASSERT_NE(tail, std::string::npos);
    // The client reads instants to the year 2262, as far as its nanoseconds reach.
    const auto read = ParseServiceInstant(std::string_view(page).substr(from, tail - from));
    // A signed 64-bit count of nanoseconds ends near 9'223'372'036 s, so the bound stays just
    // below that. Only the first two instants are read back; the years 9999 and 1000 are checked
    // for layout and length alone.
    if (sent.tv_sec > 0 && sent.tv_sec < 9'000'000'000) {
      EXPECT_EQ(read, std::chrono::seconds(sent.tv_sec) + std::chrono::nanoseconds(sent.tv_nsec));
    }
  }
}

// A thread's writer makes a second's page once and then writes only the instant: the
// bytes TimePage writes, for instants within one second and across seconds, before
// 1970 and at the ends of the years it serves; its Date and the page's calendar are
// the C library's for days spread over those years.
TEST(TimePageWriter, WritesWhatTimePageWrites) {
  TimePageWriter writer;
  const timespec instants[] = {{1798160583, 500'000'123},
                               {1798160583, 500'031'000},
                               {1798160584, 7},
                               {1, 0},
                               {-1, 999'999'999},
                               {253402300799, 999'999'999},
                               {-30610224000, 500'000'000}};
  for (const timespec& sent : instants) {
    SCOPED_TRACE(sent.tv_sec);
    std::string out = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string head = out;
    const size_t at = writer.Append(out, sent.tv_sec);
    TimePageWriter::WriteInstant(out.data() + at, sent);
    EXPECT_EQ(out, head + TimePage(sent));
  }
  for (time_t second = -30610224000; second < 253402300799; second += 86'399 * 37) {
    tm utc{};
    gmtime_r(&second, &utc);
    char date[40];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    ASSERT_EQ(writer.HttpDate(second), date) << second;
    std::strftime(date, sizeof date, "<p>%a, %d %b %Y</p><p>%H:%M:%S UTC</p>", &utc);
    ASSERT_NE(TimePage(second).find(date), std::string::npos) << second;
  }
}

// An instant exactly on the middle is its own answer, with a wait of zero. One nanosecond later
// the answer moves to the next second: 100 s + 500'000'001 ns gives 101.5 s, 999'999'999 ns ahead,
// so the wait stays below a full second.
TEST(NextHalfSecond, IsTheNextMiddleOfASecondWithinOneSecond) {
  struct Case {
    const char* name;
    long nanoseconds;
    time_t dueSecond;
  };
  const Case cases[] = {
      {"start of the second", 0, 100},          {"just before the middle", 499'999'999, 100},
      {"exactly the middle", 500'000'000, 100}, {"just after the middle", 500'000'001, 101},
      {"end of the second", 999'999'999, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const timespec now{100, c.nanoseconds};
    const timespec due = NextHalfSecond(now);
    EXPECT_EQ(due.tv_sec, c.dueSecond);
    EXPECT_EQ(due.tv_nsec, 500'000'000);
    EXPECT_GE(NanosecondsBetween(now, due), 0);
    EXPECT_LT(NanosecondsBetween(now, due), 1'000'000'000);
  }
}

TEST(CommandLine, ReadsOptionsAndRejectsWhatItCannotUse) {
  struct Case {
    const char* name;
    std::vector<const char*> arguments;
    CommandLine::Action action;
    std::string host;
    uint16_t port;
    std::string user;
    unsigned idleTimeout;
    // From here on the members carry the expected defaults, so a row names them only when it
    // differs. They are filled by position: a row that changes the lifetime must also spell out
    // the deadline, the address limit and the requests before it.
    unsigned deadline = 5;
    unsigned perAddress = 1024;
    unsigned requests = 100;
    unsigned lifetime = 120;
  };
  using A = CommandLine::Action;
  // Zero is a valid value for the port, the address limit and both life bounds, while signs,
  // trailing letters and ports above 65535 are errors. In the Help and Error rows the expected
  // settings are never compared, because the loop below skips them.
  const Case cases[] = {
      {"defaults", {}, A::Run, "", 80, "nobody", 10},
      {"all given",
       {"--address", "127.0.0.1", "--port", "8080", "--user", "www-data", "--idle-timeout", "3"},
       A::Run,
       "127.0.0.1",
       8080,
       "www-data",
       3},
      {"values after =", {"--address=::1", "--port=0"}, A::Run, "::1", 0, "nobody", 10},
      {"bracketed IPv6", {"--address", "[::1]"}, A::Run, "[::1]", 80, "nobody", 10},
      {"help", {"--port", "1", "--help"}, A::Help, "", 1, "nobody", 10},
      {"unknown option", {"--verbose"}, A::Error, "", 80, "nobody", 10},
      {"missing value", {"--port"}, A::Error, "", 80, "nobody", 10},
      {"port too large", {"--port", "65536"}, A::Error, "", 80, "nobody", 10},
      {"port not a number", {"--port", "80x"}, A::Error, "", 80, "nobody", 10},
      {"negative port", {"--port", "-1"}, A::Error, "", 80, "nobody", 10},
      {"host name", {"--address", "localhost"}, A::Error, "", 80, "nobody", 10},
      {"empty address", {"--address="}, A::Error, "", 80, "nobody", 10},
      {"empty user", {"--user", ""}, A::Error, "", 80, "nobody", 10},
      {"stray argument", {"80"}, A::Error, "", 80, "nobody", 10},
      {"deadline and per-address limit",
       {"--request-deadline", "3", "--per-address-limit=0"},
       A::Run,
       "",
       80,
       "nobody",
       10,
       3,
       0},
      {"deadline not a number", {"--request-deadline", "soon"}, A::Error, "", 80, "nobody", 10},
      {"limit not a number", {"--per-address-limit", "-5"}, A::Error, "", 80, "nobody", 10},
      {"bounds of a connection's life",
       {"--requests-per-connection", "7", "--connection-lifetime=30"},
       A::Run,
       "",
       80,
       "nobody",
       10,
       5,
       1024,
       7,
       30},
      {"no bounds",
       {"--requests-per-connection=0", "--connection-lifetime", "0"},
       A::Run,
       "",
       80,
       "nobody",
       10,
       5,
       1024,
       0,
       0},
      {"requests not a number",
       {"--requests-per-connection", "many"},
       A::Error,
       "",
       80,
       "nobody",
       10},
      {"lifetime not a number", {"--connection-lifetime", "1h"}, A::Error, "", 80, "nobody", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first element stands for the program name, as in main. The vector has no null pointer at
    // its end, so the parser must go by the count it is given.
    std::vector<const char*> argv{"horvane-timed"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const CommandLine command = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(command.action, c.action) << command.error;
    // An error text must be present exactly when the action is Error; Run and Help leave it empty.
    EXPECT_EQ(command.error.empty(), c.action != A::Error);
    if (c.action != A::Run) continue;
    // The host is kept as typed: "[::1]" still has its brackets here.
    EXPECT_EQ(command.address.host, c.host);
    EXPECT_EQ(command.address.port, c.port);
    EXPECT_EQ(command.user, c.user);
    EXPECT_EQ(command.service.idleTimeoutSeconds, c.idleTimeout);
    EXPECT_EQ(command.service.requestDeadlineSeconds, c.deadline);
    EXPECT_EQ(command.service.perAddressLimit, c.perAddress);
    EXPECT_EQ(command.service.requestsPerConnection, c.requests);
    EXPECT_EQ(command.service.connectionLifetimeSeconds, c.lifetime);
  }
}

// The balancers trusted with the PROXY header: none by default, each one given kept.
TEST(CommandLine, NamesTheBalancersWhoseProxyHeaderIsTaken) {
  const auto parse = [](std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "horvane-timed");
    return ParseCommandLine(static_cast<int>(arguments.size()), arguments.data());
  };
  EXPECT_TRUE(parse({}).service.proxyProtocolFrom.empty());
  const CommandLine two =
      parse({"--proxy-protocol-from", "10.0.0.5", "--proxy-protocol-from=2001:db8::/32"});
  ASSERT_EQ(two.action, CommandLine::Action::Run) << two.error;
  EXPECT_EQ(two.service.proxyProtocolFrom,
            (std::vector<AddressRange>{*ParseAddressRange("10.0.0.5"),
                                       *ParseAddressRange("2001:db8::/32")}));
  for (const char* bad : {"", "balancer.example", "10.0.0.0/33", "10.0.0.5/"}) {
    SCOPED_TRACE(bad);
    const CommandLine refused = parse({"--proxy-protocol-from", bad});
    EXPECT_EQ(refused.action, CommandLine::Action::Error);
    EXPECT_NE(refused.error.find("not a numeric IP address or range"), std::string::npos);
  }
  EXPECT_EQ(parse({"--proxy-protocol-from"}).action, CommandLine::Action::Error);
}

// The certificate and key go together; with them the service also serves HTTPS.
TEST(CommandLine, TakesTheTlsOptionsTogether) {
  struct Case {
    const char* name;
    std::vector<const char*> arguments;
    bool taken;
    uint16_t tlsPort = 443;
  };
  const Case cases[] = {
      {"none: plain HTTP alone", {}, true},
      {"both", {"--tls-certificate", "c.pem", "--tls-key=k.pem"}, true},
      {"both, and a port",
       {"--tls-port", "8443", "--tls-certificate", "c.pem", "--tls-key", "k.pem"},
       true,
       8443},
      {"the certificate alone", {"--tls-certificate", "c.pem"}, false},
      {"the key alone", {"--tls-key", "k.pem"}, false},
      {"an empty key", {"--tls-certificate", "c.pem", "--tls-key="}, false},
      {"the port too large", {"--tls-port", "65536"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> argv{"horvane-timed"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const CommandLine command = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(command.action, c.taken ? CommandLine::Action::Run : CommandLine::Action::Error)
        << command.error;
    if (!c.taken) continue;
    const bool tls = c.arguments.size() > 0;
    EXPECT_EQ(command.tlsCertificate, tls ? "c.pem" : "");
    EXPECT_EQ(command.tlsKey, tls ? "k.pem" : "");
    EXPECT_EQ(command.tlsPort, c.tlsPort);
  }
}

// Port 0 lets the kernel pick a free port, so the test cannot collide with a running service;
// BoundPort then reads back the real number. BoundAddress puts an IPv6 host in brackets to keep
// its colons apart from the port's.
TEST(OpenListener, BindsLoopbackOnAFreePort) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    std::string error;
    const UniqueFd fd = OpenListener({host, 0}, 16, &error);
    ASSERT_TRUE(fd.Valid()) << error;
    EXPECT_NE(BoundPort(fd.Get()), 0);
    EXPECT_EQ(BoundAddress(fd.Get()),
              (host[0] == ':' ? "[::1]:" : "127.0.0.1:") + std::to_string(BoundPort(fd.Get())));
  }
}

TEST(OpenListener, NamesAddressAndReasonWhenItCannotBind) {
  std::string error;
  // This descriptor has to stay open until the end of the test: it is what keeps the port taken
  // when the second listener asks for it.
  const UniqueFd first = OpenListener({"127.0.0.1", 0}, 16, &error);
  ASSERT_TRUE(first.Valid()) << error;
  const std::string port = std::to_string(BoundPort(first.Get()));

  const UniqueFd second = OpenListener({"127.0.0.1", BoundPort(first.Get())}, 16, &error);
  EXPECT_FALSE(second.Valid());
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + port + ": Address already in use");

  const UniqueFd foreign = OpenListener({"192.0.2.1", 0}, 16, &error);
  EXPECT_FALSE(foreign.Valid());
  EXPECT_EQ(error, "cannot listen on 192.0.2.1:0: Cannot assign requested address");
}

// A process may raise its soft limit up to the hard one without privileges. The change lasts for
// the whole test process, so tests that run later in it see the raised limit too.
TEST(RaiseFileLimit, LiftsTheSoftLimitToTheHardOne) {
  const unsigned long soft = RaiseFileLimit();
  rlimit limit{};
  // The limit is read back from the kernel, so the returned number is compared with what is really
  // in force.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  EXPECT_EQ(soft, limit.rlim_cur);
}

}  // namespace
