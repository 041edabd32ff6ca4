// SPDX-License-Identifier: MIT
// The time page fetch against servers on 127.0.0.1: outcomes, the one read, the request,
// proxies and the handles left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "buildconfig/BuildConfig.h"
#include "http/HttpTimePageSource.h"
#include "support/LoopbackHttpServer.h"
#include "support/RefusedStamps.h"
#include "support/ScopedEnvironment.h"
#include "sync/Stamp.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using Reply = LoopbackHttpServer::Reply;

// Statuses by name in failure messages.
void PrintTo(FetchStatus status, std::ostream* out) {
  // Indexed by the enumerator's value, so the order here must match FetchStatus. GoogleTest finds
  // this function through the namespace of the type, which is why it stands outside the unnamed
  // one below.
  static constexpr const char* kNames[] = {"Fetched", "SessionFailed", "ConnectFailed",
                                           "ReadFailed"};
  *out << kNames[static_cast<int>(status)];
}

namespace {

// For answers that come to an end by themselves: the limits should not be reached, even on a slow
// machine.
constexpr InternetTimeouts kPatient{5000ms, 10000ms};
constexpr InternetTimeouts kHasty{1000ms, 700ms};  // for servers that never finish

// Widens char by char. Where char is signed a byte above 127 would turn into a large value, so
// pass ASCII text.
std::u16string Ascii(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

// One entry per request in the order of arrival, so a followed redirect shows as a second target.
std::vector<std::string> Targets(const LoopbackHttpServer& server) {
  std::vector<std::string> targets;
  for (const auto& request : server.Requests()) targets.push_back(request.target);
  return targets;
}

// The descriptor that reads the directory is itself in the count. The figure is therefore useful
// for comparing two calls and not as an exact number.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Every proxy variable as it was before the test, and none during it unless the test sets
// one. libproxy is held to the environment: no desktop plug-in can answer for it.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    // Runs before any variable is set, so what gets saved is the value from outside. Objects of
    // this class may be nested: the inner one saves what the outer one left and puts it back at
    // the end of its scope.
    for (const char* name : kNames) m_saved.emplace_back(name, nullptr);
    // Comes after the loop has saved this variable too, so the made-up path does not outlive the
    // object.
    setenv("PX_MODULE_PATH", "/nonexistent/horvane-test-no-plugins", 1);
  }

  // Use names from the list below: one that is missing there would keep its value after the test.
  void Set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Lower and upper case are separate variables on this platform, and both spellings are in use.
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                           "no_proxy",    "NO_PROXY",   "PX_MODULE_PATH"};
  // A deque builds each element in place and does not move it when growing, so the elements need
  // be neither copyable nor movable.
  std::deque<ScopedEnvironment> m_saved;  // each put back as it was
};

// Gives a test a clean proxy environment and a loopback server. Tests that need a fresh server or
// another environment for each case create their own inside the loop.
class TimePageFetchTest : public ::testing::Test {
 protected:
  // Fetches and checks what holds for every outcome: text only when fetched, and the
  // arrival and round trip inside the time the fetch took.
  TimePage Fetch(HttpTimePageSource& source, int32_t accessType) {
    // The same clock and the same form, time since the epoch, as the page's arrival, so the two
    // can be compared directly.
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    TimePage page = source.FetchTimePage(accessType);
    const auto after = std::chrono::steady_clock::now().time_since_epoch();
    if (page.status == FetchStatus::Fetched) {
      EXPECT_FALSE(page.text.empty());
      EXPECT_LE(page.text.size(), 1024u);
      // These bounds make an arrival left at zero, or one taken from another clock, fail in every
      // test that fetches a page.
      EXPECT_GE(page.arrival, before);
      EXPECT_LE(page.arrival, after);
      // Every server here is on the loopback, where the kernel always has a figure.
      EXPECT_GT(page.roundTrip, 0ns);
      EXPECT_LE(page.roundTrip, after - before);
    } else {
      // A failed fetch may not leak bytes it had received, such as the body of a refused redirect.
      EXPECT_TRUE(page.text.empty());
    }
    return page;
  }

  ProxyEnvironment m_env;
  LoopbackHttpServer m_server;
};

// One scripted server and what a direct fetch makes of it. The last two members have defaults, so
// most rows leave them out.
struct OutcomeCase {
  std::string name;
  std::vector<Reply> replies;     // one per connection, in order
  // Needed where the number of connections is itself under test, as with a redirect that points at
  // itself.
  std::optional<Reply> fallback;  // for every connection after those
  FetchStatus status;
  std::u16string text;
  InternetTimeouts timeouts = kPatient;
  std::vector<std::string> targets = {"/cgi-bin/timer.pl"};  // the requests the server saw
};

// A function and not a constant, because some replies must name the address of the server that
// sends them, which is known once that server runs.
std::vector<OutcomeCase> OutcomeCases(const std::string& origin) {
  // Promises 50 bytes. The rows that use it send 12 or none, so the transfer ends early and the
  // row shows what is kept.
  const std::string cutHead = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n";
  std::string longBody;
  // Repeats the alphabet, so a cut at the wrong place or a lost block changes the text and not
  // just its length.
  for (int i = 0; i < 3000; ++i) longBody += static_cast<char>('a' + i % 26);
  const std::string fullBody = longBody.substr(0, 1024);
  // What counts is how far the answer got. No valid final header is a failed connection, a header
  // without any body byte is a failed read, and one byte or more is a page whatever the status
  // code. Ten redirects are followed, so a server that keeps redirecting sees 11 requests: the
  // first and ten more. In the row with byte 233 the literal is split because "\xE9c" would be
  // read as one escape, and the suffix s keeps the 0 byte that would otherwise end the string.
  return {
      {"page", {Reply::Http(200, "<p>12:34:56 UTC")}, {}, FetchStatus::Fetched, u"<p>12:34:56 UTC"},
      {"error status delivers its body",
       {Reply::Http(404, "<h1>Not here</h1>")},
       {},
       FetchStatus::Fetched,
       u"<h1>Not here</h1>"},
      {"server error delivers its body",
       {Reply::Http(500, "down")},
       {},
       FetchStatus::Fetched,
       u"down"},
      {"longer body is cut at 1024 bytes",
       {Reply::Http(200, longBody)},
       {},
       FetchStatus::Fetched,
       Ascii(fullBody)},
      {"body of exactly 1024 bytes",
       {Reply::Http(200, fullBody)},
       {},
       FetchStatus::Fetched,
       Ascii(fullBody)},
      {"bytes 0 and 233 become characters 0 and 233",
       {Reply::Http(200,
                    "a\0b\xE9"s
                    "c")},
       {},
       FetchStatus::Fetched,
       u"a\0b\u00E9c"s},
      {"two-byte UTF-8 sequence becomes two characters",
       {Reply::Http(200, "\xC3\xA9")},
       {},
       FetchStatus::Fetched,
       u"\u00C3\u00A9"},
      {"chunked body",
       {Reply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                   "5\r\nhello\r\n0\r\n\r\n")},
       {},
       FetchStatus::Fetched,
       u"hello"},
      {"body ended by close",
       {Reply::Raw("HTTP/1.0 200 OK\r\n\r\n12:34:56 UTC")},
       {},
       FetchStatus::Fetched,
       u"12:34:56 UTC"},
      {"interim answer, then the answer",
       {Reply::Raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")},
       {},
       FetchStatus::Fetched,
       u"hi"},
      {"body cut short keeps what came",
       {Reply::Raw(cutHead + "12:00:00 UTC")},
       {},
       FetchStatus::Fetched,
       u"12:00:00 UTC"},
      {"body stalled keeps what came",
       {Reply::SendThenStall(cutHead + "12:00:00 UTC")},
       {},
       FetchStatus::Fetched,
       u"12:00:00 UTC",
       kHasty},
      {"redirect followed",
       {Reply::Http(302, "moved", "Location: " + origin + "/cgi-bin/other.pl\r\n"),
        Reply::Http(200, "12:34:56 UTC")},
       {},
       FetchStatus::Fetched,
       u"12:34:56 UTC",
       kPatient,
       {"/cgi-bin/timer.pl", "/cgi-bin/other.pl"}},
      {"relative redirect followed",
       {Reply::Http(301, "moved", "Location: /elsewhere\r\n"), Reply::Http(200, "there")},
       {},
       FetchStatus::Fetched,
       u"there",
       kPatient,
       {"/cgi-bin/timer.pl", "/elsewhere"}},
      {"redirect without a target is the answer",
       {Reply::Http(302, "stay")},
       {},
       FetchStatus::Fetched,
       u"stay"},
      {"redirect to ftp refused",
       {Reply::Http(302, "", "Location: ftp://127.0.0.1:21/timer\r\n")},
       {},
       FetchStatus::ConnectFailed,
       u""},
      {"redirect to a file refused",
       {Reply::Http(302, "", "Location: file:///etc/hostname\r\n")},
       {},
       FetchStatus::ConnectFailed,
       u""},
      {"endless redirects give up after 10",
       {},
       Reply::Http(302, "", "Location: " + origin + "/cgi-bin/timer.pl\r\n"),
       FetchStatus::ConnectFailed,
       u"",
       kPatient,
       std::vector<std::string>(11, "/cgi-bin/timer.pl")},
      {"silent server", {Reply::Stall()}, {}, FetchStatus::ConnectFailed, u"", kHasty},
      {"closed without an answer", {Reply::CloseEarly()}, {}, FetchStatus::ConnectFailed, u""},
      {"interim answer only, then close",
       {Reply::Raw("HTTP/1.1 100 Continue\r\n\r\n")},
       {},
       FetchStatus::ConnectFailed,
       u""},
      {"not HTTP", {Reply::Raw("12:34:56 UTC\r\n\r\n")}, {}, FetchStatus::ConnectFailed, u""},
      {"empty body", {Reply::Http(200, "")}, {}, FetchStatus::ReadFailed, u""},
      {"empty body ended by close",
       {Reply::Raw("HTTP/1.0 200 OK\r\n\r\n")},
       {},
       FetchStatus::ReadFailed,
       u""},
      {"headers, then close", {Reply::Raw(cutHead)}, {}, FetchStatus::ReadFailed, u""},
      {"headers, then silence",
       {Reply::SendThenStall(cutHead)},
       {},
       FetchStatus::ReadFailed,
       u"",
       kHasty},
  };
}

TEST_F(TimePageFetchTest, OutcomesFollowTheAnswer) {
  // A server of its own for each case, as the redirects name the server they run on.
  const std::size_t count = OutcomeCases("").size();
  for (std::size_t i = 0; i < count; ++i) {
    LoopbackHttpServer server;
    // Built anew with this server's address and copied out, since the list is a temporary that is
    // gone after this line.
    const OutcomeCase c = OutcomeCases(server.Origin())[i];
    SCOPED_TRACE(c.name);
    // A connection beyond the scripted ones gets a page with a text no row expects, so an extra
    // request shows instead of hanging.
    server.SetDefault(c.fallback.value_or(Reply::Http(200, "unexpected")));
    for (const Reply& reply : c.replies) server.Enqueue(reply);
    HttpTimePageSource source("127.0.0.1", server.Port(), c.timeouts);
    const TimePage page = Fetch(source, INTERNET_OPEN_TYPE_DIRECT);
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.text, c.text);
    // Also holds for the failures: a request that got no answer is not sent again.
    EXPECT_EQ(Targets(server), c.targets);
  }
}

// A body in timed pieces. Comparing the page's arrival with the sending times shows which piece it
// was taken from.
struct HeldCase {
  std::string name;
  std::vector<std::string> pieces;  // sent 1 s apart; the connection is then held open
  std::u16string text;
  bool prompt;             // the read ends without waiting for the rest of the body
  // Counted from 0. It can be an earlier piece than the last one in the text, as in the row where
  // "UTC" comes first and more text follows.
  std::size_t stampPiece;  // the piece whose arrival the page's arrival is
};

// A server that sends a page and then holds the connection: the read ends as soon as
// nothing more can change the stamp, and the page's arrival is when the bytes that
// completed the stamp came in, not when the read ended.
TEST_F(TimePageFetchTest, PageHeldOpenArrivesWithItsStamp) {
  // Promises more than any row sends, so the length never ends the read.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string filler(1100, 'x');
  // The lower-case marker ends the read at once because it takes precedence over "UTC"; after an
  // upper-case one the read must go on. The chunk size 13 is hexadecimal: 19 bytes, the length of
  // "<b>12:34:56 utc</b>". After the 0 byte a later "utc" does not count, so that read ends with
  // the first piece.
  const std::vector<HeldCase> cases = {
      {"utc, then held", {head + "<b>12:34:56 utc</b>"}, u"<b>12:34:56 utc</b>", true, 0},
      {"utc, then a chunked body that never ends",
       {chunked + "13\r\n<b>12:34:56 utc</b>\r\n"},
       u"<b>12:34:56 utc</b>",
       true,
       0},
      {"utc cut across pieces",
       {head + "<b>12:34:56 u", "tc</b>"},
       u"<b>12:34:56 utc</b>",
       true,
       1},
      {"utc in a later piece wins over an earlier UTC",
       {head + "<p>12:34:56 UTC ", "<b>12:34:57 utc"},
       u"<p>12:34:56 UTC <b>12:34:57 utc",
       true,
       1},
      {"UTC alone waits for the bound: a utc could still come",
       {head + "<b>12:34:56 UTC</b>", "<p>more"},
       u"<b>12:34:56 UTC</b><p>more",
       false,
       0},
      {"a 0 byte ends what is searched",
       {head + "<p>no time\0"s, "12:34:56 utc"},
       u"<p>no time\0"s,
       true,
       0},
      {"1024 bytes end the read", {head + filler}, Ascii(filler.substr(0, 1024)), true, 0},
  };
  constexpr InternetTimeouts kBound{5000ms, 4000ms};
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One server per row, so the recorded sending times belong to this fetch alone.
    LoopbackHttpServer server(Reply::Trickle(c.pieces, 1s));
    HttpTimePageSource source("127.0.0.1", server.Port(), kBound);
    const auto start = std::chrono::steady_clock::now();
    const TimePage page = Fetch(source, INTERNET_OPEN_TYPE_DIRECT);
    const auto took = std::chrono::steady_clock::now() - start;
    // Ends the test on a failed fetch, since the text and arrival below would mean nothing.
    ASSERT_EQ(page.status, FetchStatus::Fetched);
    EXPECT_EQ(page.text, c.text);
    // The server holds the connection far longer than the bound.
    if (c.prompt) {
      EXPECT_LT(took, kBound.total - 1s);  // the last piece that counts goes out after 1 s
    } else {
      // The read must really have lasted until the bound. The 100 ms allow for a timer that fires
      // slightly early.
      EXPECT_GE(took, kBound.total - 100ms);
    }
    // Taken in this same process from the same clock, which is what makes the comparison with the
    // arrival valid.
    const auto sent = server.PieceTimes();
    // Guards the indexing below.
    ASSERT_GT(sent.size(), c.stampPiece);
    EXPECT_GE(page.arrival, sent[c.stampPiece].time_since_epoch());
    // The next piece may never have been sent if the client left early. Then the interval between
    // pieces, 1 s, serves as the upper limit.
    if (c.stampPiece + 1 < sent.size()) {
      EXPECT_LT(page.arrival, sent[c.stampPiece + 1].time_since_epoch());
    } else {
      EXPECT_LT(page.arrival, sent[c.stampPiece].time_since_epoch() + 1s);
    }
  }
}

// What the caller's judgement of the body throws stops the transfer and comes out of the
// request, never through curl; the session serves the next request as before.
TEST_F(TimePageFetchTest, WhatTheJudgementThrowsComesOutOfTheRequest) {
  const std::string url = m_server.Origin() + "/cgi-bin/timer.pl";
  InternetSession session("Pendrel", INTERNET_OPEN_TYPE_DIRECT);
  ASSERT_TRUE(session);
  // The return type has to be written out: from a body that just throws, the compiler would deduce
  // void. The exception must be held back while curl, a C library, is on the stack and thrown
  // again once it has returned.
  const auto refuse = [](std::string_view) -> bool { throw std::length_error("judged"); };
  // The type is checked so that the original exception, not a general replacement, is what
  // arrives.
  EXPECT_THROW(InternetRequest(session, url, kPatient, 1024, refuse), std::length_error);
  // Uses the same session after the failure, this time without a judgement, so the body is read to
  // its end.
  const InternetRequest request(session, url, kPatient, 1024);
  std::string bytes;
  ASSERT_TRUE(request);
  EXPECT_TRUE(request.Read(&bytes));
  EXPECT_EQ(bytes, "ok");
}

TEST_F(TimePageFetchTest, ClosedPortIsNoAnswer) {
  LoopbackClosedPort closed;
  HttpTimePageSource source("127.0.0.1", closed.Port(), kPatient);
  // Without proxy variables both types go straight to the port, so both must report the refusal in
  // the same way.
  for (int32_t accessType : {INTERNET_OPEN_TYPE_DIRECT, INTERNET_OPEN_TYPE_PRECONFIG}) {
    SCOPED_TRACE(accessType);
    EXPECT_EQ(Fetch(source, accessType).status, FetchStatus::ConnectFailed);
  }
}

TEST_F(TimePageFetchTest, UnsupportedAccessTypeOpensNoSession) {
  HttpTimePageSource source("127.0.0.1", m_server.Port(), kPatient);
  // Neither the neighbours of the two supported values nor the extremes may be taken for one of
  // them.
  for (int32_t accessType : {2, 3, 4, -1, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(accessType);
    EXPECT_EQ(Fetch(source, accessType).status, FetchStatus::SessionFailed);
  }
  // The failure has to come before any traffic, not from an answer that was thrown away.
  EXPECT_EQ(m_server.ConnectionCount(), 0u);
}

// The exact header names a server sees, directly and through a proxy: none of curl's own.
TEST_F(TimePageFetchTest, RequestCarriesAgentAndNoCacheHeadersOnly) {
  // Answers by itself and passes nothing on, so what it records is exactly what the client sent to
  // a proxy.
  LoopbackHttpServer proxy(Reply::Http(200, "from the proxy"));
  struct Case {
    std::string name;
    int32_t accessType;
    bool viaProxy;
  };
  const std::string host = "127.0.0.1:" + std::to_string(m_server.Port());
  for (const Case& c :
       {Case{"direct", INTERNET_OPEN_TYPE_DIRECT, false},
        Case{"system settings without a proxy", INTERNET_OPEN_TYPE_PRECONFIG, false},
        Case{"through a proxy", INTERNET_OPEN_TYPE_PRECONFIG, true}}) {
    SCOPED_TRACE(c.name);
    // One per case, so the proxy set for the last case cannot reach another.
    ProxyEnvironment env;
    if (c.viaProxy) env.Set("http_proxy", proxy.Origin());
    // Whichever server receives the request is the one to question.
    LoopbackHttpServer& seer = c.viaProxy ? proxy : m_server;
    HttpTimePageSource source("127.0.0.1", m_server.Port(), kPatient);
    // The first two cases share the fixture's server, so the count is compared with its value
    // before the fetch.
    const std::size_t seen = seer.Requests().size();
    ASSERT_EQ(Fetch(source, c.accessType).status, FetchStatus::Fetched);
    ASSERT_EQ(seer.Requests().size(), seen + 1);
    const LoopbackHttpServer::Request request = seer.Requests().back();
    EXPECT_EQ(request.method, "GET");
    // A proxy gets the full address in the request line, an ordinary server just the path.
    EXPECT_EQ(request.target, c.viaProxy ? source.Url() : "/cgi-bin/timer.pl");
    EXPECT_EQ(request.version, "HTTP/1.1");
    // Names the host asked for, port included, even when the connection goes to the proxy.
    EXPECT_EQ(request.Header("Host"), host);
    EXPECT_EQ(request.Header("User-Agent"), "Pendrel");
    EXPECT_EQ(request.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(request.Header("Pragma"), "no-cache");
    std::vector<std::string> names;
    for (const auto& header : request.headers) names.push_back(header.first);
    // Sorting leaves the order of the headers open; the test fixes which names are sent.
    std::sort(names.begin(), names.end());
    // Equality rather than containment: it also fails on headers curl adds by itself, such as
    // Accept.
    EXPECT_EQ(names, (std::vector<std::string>{"Cache-Control", "Host", "Pragma", "User-Agent"}));
    EXPECT_TRUE(request.body.empty());
  }
}

TEST(TimePageAddress, NamesHostPortAndPath) {
  const HttpTimePageSource production;
  EXPECT_EQ(production.Url(),
            std::string(kTimeServiceScheme) + "://" + kTimeServiceHost + "/cgi-bin/timer.pl");
  EXPECT_EQ(production.HostName(), Ascii(kTimeServiceHost));

  const HttpTimePageSource local("127.0.0.1", 8080);
  EXPECT_EQ(local.Url(), "http://127.0.0.1:8080/cgi-bin/timer.pl");
  EXPECT_EQ(local.HostName(), u"127.0.0.1");
  EXPECT_EQ(HttpTimePageSource("time.example", 80).Url(), "http://time.example/cgi-bin/timer.pl");
  EXPECT_EQ(HttpTimePageSource("::1", 81).Url(), "http://[::1]:81/cgi-bin/timer.pl");
}

TEST(PageText, EveryByteBecomesTheCharacterOfItsValue) {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  const std::u16string text = PageTextFromBytes(bytes);
  ASSERT_EQ(text.size(), 256u);
  // Catches widening with the sign: byte 233 held in a signed char is -23 and would become 65513
  // instead of 233.
  for (int value = 0; value < 256; ++value) EXPECT_EQ(text[value], value);
}

struct ProxyCase {
  std::string name;
  int32_t accessType;
  std::vector<std::pair<std::string, std::string>> variables;  // "{proxy}" stands for its URL
  // When set, the name ends in "invalid", a domain reserved so that it never resolves. The answer
  // can then not have come from a direct connection.
  bool proxyOnlyHost;  // ask for a host only the proxy can answer, else the loopback server
  bool viaProxy;
};

// A host only the proxy can answer for shows that the proxy was asked; otherwise the page
// names the loopback server, and the answer shows who was asked.
TEST_F(TimePageFetchTest, ProxyOnlyForSystemSettings) {
  // The table holds the two access types against each other: the same variable that the system
  // settings follow must have no effect on a direct fetch.
  const std::vector<ProxyCase> cases = {
      {"system settings take http_proxy",
       INTERNET_OPEN_TYPE_PRECONFIG,
       {{"http_proxy", "{proxy}"}},
       true,
       true},
      {"system settings take HTTP_PROXY",
       INTERNET_OPEN_TYPE_PRECONFIG,
       {{"HTTP_PROXY", "{proxy}"}},
       true,
       true},
      {"system settings take the proxy for a loopback host too",
       INTERNET_OPEN_TYPE_PRECONFIG,
       {{"http_proxy", "{proxy}"}},
       false,
       true},
      {"system settings honour no_proxy",
       INTERNET_OPEN_TYPE_PRECONFIG,
       {{"http_proxy", "{proxy}"}, {"no_proxy", "127.0.0.1"}},
       false,
       false},
      // libproxy reads no "*" in no_proxy, curl would; the system settings' answer stands.
      {"system settings' answer is not second-guessed",
       INTERNET_OPEN_TYPE_PRECONFIG,
       {{"http_proxy", "{proxy}"}, {"no_proxy", "*"}},
       false,
       true},
      {"no proxy configured", INTERNET_OPEN_TYPE_PRECONFIG, {}, false, false},
      {"direct ignores http_proxy",
       INTERNET_OPEN_TYPE_DIRECT,
       {{"http_proxy", "{proxy}"}},
       false,
       false},
      {"direct ignores HTTP_PROXY",
       INTERNET_OPEN_TYPE_DIRECT,
       {{"HTTP_PROXY", "{proxy}"}},
       false,
       false},
      {"direct ignores all_proxy",
       INTERNET_OPEN_TYPE_DIRECT,
       {{"all_proxy", "{proxy}"}},
       false,
       false},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnvironment env;
    LoopbackHttpServer proxy(Reply::Http(200, "from the proxy"));
    // Each server answers with its own text, so the page itself tells which one was reached.
    LoopbackHttpServer direct(Reply::Http(200, "from the server"));
    for (const auto& [name, value] : c.variables) {
      // The proxy's port is known just now, so its address is filled in here.
      env.Set(name, value == "{proxy}" ? proxy.Origin() : value);
    }
    HttpTimePageSource source(c.proxyOnlyHost ? "time.invalid" : "127.0.0.1",
                              c.proxyOnlyHost ? 80 : direct.Port(), kPatient);
    const TimePage page = Fetch(source, c.accessType);
    ASSERT_EQ(page.status, FetchStatus::Fetched);
    EXPECT_EQ(page.text, c.viaProxy ? u"from the proxy" : u"from the server");
    EXPECT_EQ(proxy.ConnectionCount(), c.viaProxy ? 1u : 0u);
    // Checked on both sides: a client that tried the proxy and then went direct would bring the
    // right text but leave a connection behind.
    EXPECT_EQ(direct.ConnectionCount(), c.viaProxy ? 0u : 1u);
    if (c.viaProxy) {
      ASSERT_EQ(proxy.Requests().size(), 1u);
      const LoopbackHttpServer::Request request = proxy.Requests()[0];
      EXPECT_EQ(request.target, source.Url());
      EXPECT_EQ(request.Header("User-Agent"), "Pendrel");
      EXPECT_EQ(request.Header("Cache-Control"), "no-cache");
      EXPECT_EQ(request.Header("Pragma"), "no-cache");
    }
  }
}

TEST_F(TimePageFetchTest, ProxyPassesTheRequestOn) {
  // Unlike a proxy that answers by itself, this one hands the request to the fixture's server,
  // which shows what arrives at the far end.
  LoopbackHttpServer proxy(Reply::Forward(m_server.Port()));
  m_server.SetDefault(Reply::Http(200, "<b>12:34:56 UTC"));
  m_env.Set("http_proxy", proxy.Origin());
  HttpTimePageSource source("time.invalid", 80, kPatient);
  const TimePage page = Fetch(source, INTERNET_OPEN_TYPE_PRECONFIG);
  ASSERT_EQ(page.status, FetchStatus::Fetched);
  EXPECT_EQ(page.text, u"<b>12:34:56 UTC");
  ASSERT_EQ(m_server.Requests().size(), 1u);
  // The path alone: the full address goes no further than the proxy.
  EXPECT_EQ(m_server.Requests()[0].target, "/cgi-bin/timer.pl");
  // The name asked for survives both the proxy and the change of server, and it never had to be
  // resolved on the client's side.
  EXPECT_EQ(m_server.Requests()[0].Header("Host"), "time.invalid");
  EXPECT_EQ(m_server.Requests()[0].Header("User-Agent"), "Pendrel");
}

TEST_F(TimePageFetchTest, SystemSettingsAreReadAgainForEachFetch) {
  LoopbackHttpServer first(Reply::Http(200, "first"));
  LoopbackHttpServer second(Reply::Http(200, "second"));
  // One source for both fetches, so a proxy remembered by the object from the first would show in
  // the second.
  HttpTimePageSource source("time.invalid", 80, kPatient);
  m_env.Set("http_proxy", first.Origin());
  EXPECT_EQ(Fetch(source, INTERNET_OPEN_TYPE_PRECONFIG).text, u"first");
  m_env.Set("http_proxy", second.Origin());
  EXPECT_EQ(Fetch(source, INTERNET_OPEN_TYPE_PRECONFIG).text, u"second");
}

TEST_F(TimePageFetchTest, UnreachableProxyIsNoAnswer) {
  LoopbackClosedPort closed;
  // The port is known to be closed, so the connection is refused at once and the test does not
  // wait for a limit.
  m_env.Set("http_proxy", "http://127.0.0.1:" + std::to_string(closed.Port()));
  HttpTimePageSource source("time.invalid", 80, kPatient);
  // A proxy that fails is reported like a server that does not answer; the caller sees no
  // difference.
  EXPECT_EQ(Fetch(source, INTERNET_OPEN_TYPE_PRECONFIG).status, FetchStatus::ConnectFailed);
}

TEST_F(TimePageFetchTest, NoHandleStaysOpen) {
  LoopbackHttpServer proxy(Reply::Http(200, "proxied"));
  LoopbackClosedPort closed;
  std::string longBody(5000, 'x');
  const std::string cutHead = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n";
  // Short limits, because two of the fetches in each round meet a server that stalls.
  HttpTimePageSource source("127.0.0.1", m_server.Port(), kHasty);
  HttpTimePageSource refused("127.0.0.1", closed.Port(), kHasty);
  HttpTimePageSource proxied("time.invalid", 80, kPatient);
  // Counted after the servers and sources exist, so their own descriptors are part of the
  // baseline.
  const std::size_t before = OpenDescriptors();

  // The second round also starts from the state the first left behind, failures included.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Set again in each round because the end of the round removes it. The direct fetches that
    // follow must ignore it.
    m_env.Set("http_proxy", proxy.Origin());
    EXPECT_EQ(Fetch(source, 3).status, FetchStatus::SessionFailed);
    EXPECT_EQ(Fetch(refused, INTERNET_OPEN_TYPE_DIRECT).status, FetchStatus::ConnectFailed);
    // Each queued reply belongs to the fetch right below it. One left over would go to the next
    // fetch and shift all the rest.
    m_server.Enqueue(Reply::Stall());
    EXPECT_EQ(Fetch(source, INTERNET_OPEN_TYPE_DIRECT).status, FetchStatus::ConnectFailed);
    m_server.Enqueue(Reply::Http(200, ""));
    EXPECT_EQ(Fetch(source, INTERNET_OPEN_TYPE_DIRECT).status, FetchStatus::ReadFailed);
    m_server.Enqueue(Reply::Raw(cutHead));
    EXPECT_EQ(Fetch(source, INTERNET_OPEN_TYPE_DIRECT).status, FetchStatus::ReadFailed);
    m_server.Enqueue(Reply::SendThenStall(cutHead));
    EXPECT_EQ(Fetch(source, INTERNET_OPEN_TYPE_DIRECT).status, FetchStatus::ReadFailed);
    // The read stops at 1024 of 5000 bytes, so this connection is given up with data still on its
    // way.
    m_server.Enqueue(Reply::Http(200, longBody));
    EXPECT_EQ(Fetch(source, INTERNET_OPEN_TYPE_DIRECT).status, FetchStatus::Fetched);
    // Two replies for one fetch: the redirect and the page it leads to.
    m_server.Enqueue(Reply::Http(302, "", "Location: /moved\r\n"));
    m_server.Enqueue(Reply::Http(200, "moved"));
    EXPECT_EQ(Fetch(source, INTERNET_OPEN_TYPE_DIRECT).status, FetchStatus::Fetched);
    EXPECT_EQ(Fetch(proxied, INTERNET_OPEN_TYPE_PRECONFIG).status, FetchStatus::Fetched);
    // From here the system settings name no proxy, so the next two fetches go to the server and to
    // the closed port directly.
    unsetenv("http_proxy");
    EXPECT_EQ(Fetch(source, INTERNET_OPEN_TYPE_PRECONFIG).status, FetchStatus::Fetched);
    EXPECT_EQ(Fetch(refused, INTERNET_OPEN_TYPE_PRECONFIG).status, FetchStatus::ConnectFailed);
  }

  // The servers close their ends once the client has let go.
  EXPECT_TRUE(m_server.WaitUntilIdle(5s));
  EXPECT_TRUE(proxy.WaitUntilIdle(5s));
  EXPECT_EQ(OpenDescriptors(), before);
}

// Where the kernel refuses its stamps (qemu-user, gVisor, some container runtimes) the
// fetch goes on without them and ends within its bounds: the page's arrival is the
// callback's own reading of the piece that completed the stamp, the request's sending
// the moment before curl sent it, and no read of a stamp repeats without end.
TEST_F(TimePageFetchTest, FetchesWhereTheKernelRefusesItsStamps) {
  constexpr InternetTimeouts kBound{2000ms, 3000ms};
  for (const StampRefusal refusal : {StampRefusal::Option, StampRefusal::Nothing}) {
    SCOPED_TRACE(NameOf(refusal));
    const RefusedStamps refused(refusal);
    LoopbackHttpServer server(Reply::Trickle(
        {"HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n<p>12:34", ":56 UTC</p>"}, 200ms));
    HttpTimePageSource source("127.0.0.1", server.Port(), kBound);
    const auto start = std::chrono::steady_clock::now();
    const TimePage page = Fetch(source, INTERNET_OPEN_TYPE_DIRECT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound.total);
    ASSERT_EQ(page.status, FetchStatus::Fetched);
    EXPECT_EQ(page.text, u"<p>12:34:56 UTC</p>");
    const auto pieces = server.PieceTimes();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_GE(page.arrival, pieces[1].time_since_epoch());
    EXPECT_LT(page.arrival, pieces[1].time_since_epoch() + 1s);

    InternetSession session("Pendrel", INTERNET_OPEN_TYPE_DIRECT);
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    const InternetRequest request(session, m_server.Origin() + "/", kBound, 1024);
    ASSERT_TRUE(request);
    ASSERT_FALSE(request.Pieces().empty());
    EXPECT_GE(request.Sent(), before);
    EXPECT_LE(request.Sent(), request.Pieces().front().arrival);

    EXPECT_FALSE(RefusedStamps::Spun());
    if (refusal == StampRefusal::Option) {
      EXPECT_EQ(RefusedStamps::ErrorQueueReads(), 0);
      EXPECT_EQ(RefusedStamps::Peeks(), 0);
    }
  }
}

}  // namespace
