// SPDX-License-Identifier: MIT
// The time page fetch over WinINet against servers on 127.0.0.1: the four outcomes, the
// request as the server sees it, the read's limit and early end, the stamp's arrival, the
// bound on the whole exchange, and the service's instants.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "WinsockServer.h"
#include "http/HttpTimePageSource.h"
#include "sync/Stamp.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Reply = WinsockServer::Reply;

// Both spans are longer than the longest pause a server here makes (3000 ms), so a slow reply is
// not taken for a failed one.
constexpr InternetTimeouts kPatient{5000ms, 10000ms};
// No Content-Length is given: the body ends where the connection closes, so a test can append a
// body of any length, in pieces, without counting its bytes.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";

std::chrono::nanoseconds SteadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

// Widens byte by byte, so it holds for ASCII only: where char is signed, 0xE9 would become 0xFFE9
// and not 0x00E9.
std::u16string Ascii(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

TEST(WinInternetTest, FetchesThePageWithTheRequestOfTheTimeService) {
  const WinsockServer server({Reply{{kHead + "<html><b>12:34:56 UTC</b></html>"}}});
  HttpTimePageSource source("127.0.0.1", server.Port(), kPatient);
  const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
  ASSERT_EQ(page.status, FetchStatus::Fetched);
  EXPECT_EQ(ExtractStamp(page.text).stamp, u"12:34:56 UTC");
  EXPECT_EQ(source.HostName(), u"127.0.0.1");

  // Asserted, not expected, because the next statement indexes the first request.
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string request = server.Requests()[0] + "\r\n";  // every line ended
  EXPECT_EQ(request.rfind("GET /cgi-bin/timer.pl HTTP/1.1\r\n", 0), 0u) << request;
  // The line end in the searched text pins the whole value: "User-Agent: Pendrel/2" would not
  // match.
  EXPECT_NE(request.find("User-Agent: Pendrel\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("Pragma: no-cache\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("Cache-Control: no-cache\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Cookie"), std::string::npos) << request;
}

TEST(WinInternetTest, OutcomesOfEachStep) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int32_t accessType;
    FetchStatus expected;
    std::u16string text;
  };
  // The s suffix keeps the zero byte and what follows it; a plain literal would end the string at
  // "x\xE9". The expected text shows each byte becoming the code unit of the same value.
  const std::string body = "<p>x\xE9\0y UTC"s;
  const Case cases[] = {
      {"page",
       {Reply{{kHead + body}}},
       INTERNET_OPEN_TYPE_DIRECT,
       FetchStatus::Fetched,
       u"<p>x\u00E9\0y UTC"s},
      {"error status with a body",
       {Reply{{"HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\nbroken"}}},
       INTERNET_OPEN_TYPE_DIRECT,
       FetchStatus::Fetched,
       u"broken"},
      {"empty body",
       {Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}},
       INTERNET_OPEN_TYPE_DIRECT,
       FetchStatus::ReadFailed,
       u""},
      {"system settings, none set",
       {Reply{{kHead + "12:00:00 UTC"}}},
       INTERNET_OPEN_TYPE_PRECONFIG,
       FetchStatus::Fetched,
       u"12:00:00 UTC"},
      {"unknown access type", {Reply{{kHead}}}, 7, FetchStatus::SessionFailed, u""},
  };
  // Each case has its own server and source, so no connection or state carries over from the case
  // before.
  for (const Case& c : cases) {
    const WinsockServer server(c.replies);
    HttpTimePageSource source("127.0.0.1", server.Port(), kPatient);
    const TimePage page = source.FetchTimePage(c.accessType);
    EXPECT_EQ(page.status, c.expected) << c.name;
    EXPECT_EQ(page.text, c.text) << c.name;
  }

  HttpTimePageSource nobody("127.0.0.1", WinsockServer::ClosedPort(), kPatient);
  EXPECT_EQ(nobody.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT).status, FetchStatus::ConnectFailed);
}

TEST(WinInternetTest, ReadsAtMostTheFirst1024Bytes) {
  // The body holds no "utc", so only the limit can end the read early. The first piece of 700
  // bytes is below that limit: the expected 1024 are those 700 and 324 of the second piece, which
  // a fetch content with one read would miss.
  const std::string body(3000, 'x');
  const WinsockServer server({Reply{{kHead + body.substr(0, 700), body.substr(700)}, 50ms}});
  HttpTimePageSource source("127.0.0.1", server.Port(), kPatient);
  const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
  ASSERT_EQ(page.status, FetchStatus::Fetched);
  EXPECT_EQ(page.text, Ascii(body.substr(0, 1024)));
}

// A server that keeps the connection open after the stamp: the read ends at the "utc" that
// settles the stamp, and the page's arrival is that of the piece which completed it.
TEST(WinInternetTest, EndsTheReadOnceTheStampIsSettledAndTimesItsPiece) {
  // The stamp is split across the first two pieces, so it is complete only about 400 ms in; the
  // third follows at about 800 ms, and the connection then stays open for 3000 ms more.
  const WinsockServer server(
      {Reply{{kHead + "<b>12:34:", "56 utc</b>", "<i>more</i>"}, 400ms, 3000ms}});
  HttpTimePageSource source("127.0.0.1", server.Port(), kPatient);
  const auto start = SteadyNow();
  const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
  const auto end = SteadyNow();
  ASSERT_EQ(page.status, FetchStatus::Fetched);
  EXPECT_EQ(ExtractStamp(page.text).stamp, u"12:34:56 utc");
  EXPECT_LT(end - start, 3000ms) << "waited for the connection to close";
  // The bound is 50 ms below the pause to allow for coarse timers. An arrival taken at the first
  // piece would be near 0 and fail.
  EXPECT_GE(page.arrival - start, 350ms) << "the stamp's second piece came 400 ms late";
  EXPECT_LE(page.arrival, end);
}

// A server that stalls at any step: the exchange ends once `total` is spent, with the
// outcome of the step it stalled at, although Wine's WinINet ignores its own receive
// time-out while it waits for the head.
TEST(WinInternetTest, BoundsTheWholeExchangeWhereverTheServerStalls) {
  constexpr InternetTimeouts kShort{1000ms, 2000ms};
  struct Case {
    const char* name;
    Reply reply;
    FetchStatus expected;
    std::u16string text;
  };
  const Case cases[] = {
      {"head held", Reply{{kHead + "12:34:56 UTC"}, 0ms, 0ms, 20000ms}, FetchStatus::ConnectFailed,
       u""},
      {"head cut short",
       Reply{{"HTTP/1.1 200 OK\r\nContent-", "Type: text/html\r\n\r\nx"}, 20000ms},
       FetchStatus::ConnectFailed, u""},
      {"body held", Reply{{kHead, "12:34:56 UTC"}, 20000ms}, FetchStatus::ReadFailed, u""},
      {"body cut short", Reply{{kHead + "<b>12:34:", "56 UTC</b>"}, 20000ms}, FetchStatus::Fetched,
       u"<b>12:34:"},
  };
  for (const Case& c : cases) {
    const WinsockServer server({c.reply});
    HttpTimePageSource source("127.0.0.1", server.Port(), kShort);
    const auto start = SteadyNow();
    const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
    const auto took = SteadyNow() - start;
    EXPECT_EQ(page.status, c.expected) << c.name;
    EXPECT_EQ(page.text, c.text) << c.name;
    EXPECT_GE(took, 1900ms) << c.name << ": ended before the bound";
    EXPECT_LT(took, 3000ms) << c.name << ": the bound of 2 s did not hold";
  }
}

// Our service's page: the request's leaving on our clock, the service's two instants from
// the header and the marker, and the stamp piece's arrival. A page without them has none.
TEST(WinInternetTest, TakesTheServiceInstantsWhereThePageCarriesThem) {
  const std::string received = "1798958088.846902484";
  const std::string body =
      "<p>Sun, 03 Jan 2027</p><p>06:34:49 UTC</p><!--sent 001798958089.500010882--></body>";
  const WinsockServer service(
      {Reply{{"HTTP/1.1 200 OK\r\nTime-Received: " + received +
                  "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
              body},
             300ms,
             0ms,
             200ms}});
  HttpTimePageSource source("127.0.0.1", service.Port(), kPatient);
  const auto start = SteadyNow();
  const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
  const auto end = SteadyNow();
  ASSERT_EQ(page.status, FetchStatus::Fetched);
  ASSERT_TRUE(page.instants.has_value());
  EXPECT_EQ(page.instants->serviceReceived, 1798958088s + 846902484ns);
  EXPECT_EQ(page.instants->serviceSent, 1798958089s + 500010882ns);
  // Sent once the connection stood, before the server's hold of 200 ms and its head.
  EXPECT_GE(page.instants->clientSent, start);
  EXPECT_LE(page.arrival - page.instants->clientSent, end - start);
  EXPECT_GE(page.arrival - page.instants->clientSent, 450ms) << "the body came 500 ms after";
  EXPECT_GE(page.roundTrip, 0ns);
  EXPECT_LT(page.roundTrip, 100ms) << "the loopback's handshake";

  const struct {
    const char* name;
    std::string head;
    std::string body;
  } without[] = {
      {"no header", kHead, body},
      {"no marker",
       "HTTP/1.1 200 OK\r\nTime-Received: " + received + "\r\nConnection: close\r\n\r\n",
       "<p>06:34:49 UTC</p></body>"},
      {"header not an instant",
       "HTTP/1.1 200 OK\r\nTime-Received: soon\r\nConnection: close\r\n\r\n", body},
  };
  for (const auto& c : without) {
    const WinsockServer server({Reply{{c.head + c.body}}});
    HttpTimePageSource plain("127.0.0.1", server.Port(), kPatient);
    const TimePage other = plain.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
    ASSERT_EQ(other.status, FetchStatus::Fetched) << c.name;
    EXPECT_FALSE(other.instants.has_value()) << c.name;
  }
}

}  // namespace
