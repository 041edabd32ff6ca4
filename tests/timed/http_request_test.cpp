// SPDX-License-Identifier: MIT
// The request reader: heads as clients send them, every way a head is refused, heads
// coming a byte at a time and with the next request behind them, and chunked bodies
// split anywhere; and what the service answers once JudgeRequestHead has the head.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "timed/HttpRequest.h"
#include "timed/TimeRequest.h"

void PrintTo(HeadStatus status, std::ostream* out) {
  *out << (status == HeadStatus::Incomplete ? "Incomplete"
           : status == HeadStatus::Complete ? "Complete"
           : status == HeadStatus::Refused  ? "Refused"
                                            : "Dropped");
}

void PrintTo(ChunkedBody::State state, std::ostream* out) {
  *out << (state == ChunkedBody::State::More   ? "More"
           : state == ChunkedBody::State::Done ? "Done"
                                               : "Malformed");
}

void PrintTo(HttpHead::Body body, std::ostream* out) {
  *out << (body == HttpHead::Body::None     ? "None"
           : body == HttpHead::Body::Length ? "Length"
                                            : "Chunked");
}

namespace {

using namespace std::literals;
using Body = HttpHead::Body;
using S = HeadStatus;

constexpr size_t kLimit = 4096;  // the service's

const std::string kGet = "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kLimitOfBytes(kLimit, 'x');

// A head's fields as they should be read; the defaults are kGet's.
struct Want {
  std::string_view method = "GET";
  std::string_view target = "/cgi-bin/timer.pl";
  std::string_view version = "HTTP/1.1";
  std::optional<std::string_view> contentLength = std::nullopt;
  bool repeatedContentLength = false;
  bool transferEncoding = false;
  unsigned hosts = 1;
  Body body = Body::None;
  uint64_t bodyLength = 0;
  bool keepAlive = true;
  bool http10 = false;
  bool expectContinue = false;
  std::string_view rest = "";  // the bytes after the head
};

struct HeadRow {
  const char* name;
  std::string bytes;
  S status;
  int refusal = 0;
  Want want = {};  // when Complete
  size_t limit = kLimit;
};

bool Inside(std::string_view view, std::string_view bytes) {
  return view.empty() ||
         (view.data() >= bytes.data() && view.data() + view.size() <= bytes.data() + bytes.size());
}

void ExpectHead(const HttpHead& head, const Want& want, std::string_view bytes) {
  EXPECT_EQ(head.request.method, want.method);
  EXPECT_EQ(head.request.target, want.target);
  EXPECT_EQ(head.request.version, want.version);
  EXPECT_EQ(head.request.contentLength, want.contentLength);
  EXPECT_EQ(head.request.repeatedContentLength, want.repeatedContentLength);
  EXPECT_EQ(head.request.transferEncoding, want.transferEncoding);
  EXPECT_EQ(head.request.hosts, want.hosts);
  EXPECT_EQ(head.body, want.body);
  EXPECT_EQ(head.bodyLength, want.bodyLength);
  EXPECT_EQ(head.keepAlive, want.keepAlive);
  EXPECT_EQ(head.http10, want.http10);
  EXPECT_EQ(head.expectContinue, want.expectContinue);
  ASSERT_LE(head.headBytes, bytes.size());
  EXPECT_EQ(bytes.substr(head.headBytes), want.rest);
  // The views are the bytes' own, not copies.
  EXPECT_TRUE(Inside(head.request.method, bytes));
  EXPECT_TRUE(Inside(head.request.target, bytes));
  EXPECT_TRUE(Inside(head.request.version, bytes));
  if (head.request.contentLength) {
    EXPECT_TRUE(Inside(*head.request.contentLength, bytes));
  }
}

std::string Get(const std::string& fields, const std::string& version = "HTTP/1.1") {
  return "GET /cgi-bin/timer.pl " + version + "\r\n" + fields + "\r\n";
}

// The rows by what they come to.
HeadRow Whole(const char* name, std::string bytes, Want want = {}, size_t limit = kLimit) {
  return {name, std::move(bytes), S::Complete, 0, want, limit};
}
HeadRow More(const char* name, std::string bytes) {
  return {name, std::move(bytes), S::Incomplete};
}
HeadRow Refuse(const char* name, std::string bytes, int refusal, size_t limit = kLimit) {
  return {name, std::move(bytes), S::Refused, refusal, {}, limit};
}
HeadRow Drop(const char* name, std::string bytes) {
  return {name, std::move(bytes), S::Dropped};
}

std::vector<HeadRow> HeadRows() {
  const Want http10{.version = "HTTP/1.0", .hosts = 0, .keepAlive = false, .http10 = true};
  const Want chunked{.transferEncoding = true, .body = Body::Chunked};
  return {
      // Heads as clients send them.
      Whole("a plain GET", kGet),
      Whole("HEAD", "HEAD /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n\r\n", {.method = "HEAD"}),
      Whole("HTTP/1.0 without Host", "GET /cgi-bin/timer.pl HTTP/1.0\r\n\r\n", http10),
      Whole("HTTP/1.0 keep-alive", Get("Connection: Keep-Alive\r\n", "HTTP/1.0"),
            {.version = "HTTP/1.0", .hosts = 0, .keepAlive = true, .http10 = true}),
      Whole("HTTP/1.0 keep-alive and close", Get("Connection: keep-alive, close\r\n", "HTTP/1.0"),
            http10),
      Whole("HTTP/1.1 close", Get("Host: a\r\nConnection: close\r\n"), {.keepAlive = false}),
      Whole("close among other options", Get("Host: a\r\nConnection: Upgrade,  CLOSE \r\n"),
            {.keepAlive = false}),
      Whole("close in a second Connection field",
            Get("Host: a\r\nConnection: keep-alive\r\nconnection: close\r\n"),
            {.keepAlive = false}),
      Whole("a word that only begins with close", Get("Host: a\r\nConnection: closed\r\n")),
      Whole("HTTP/1.2 served as 1.1", Get("Host: a\r\n", "HTTP/1.2"), {.version = "HTTP/1.2"}),
      Whole("names in any case", Get("hOsT: a\r\nCONTENT-length: 7\r\n"),
            {.contentLength = "7", .body = Body::Length, .bodyLength = 7}),
      Whole("blanks around a value", Get("Host:a\r\nContent-Length: \t 12 \t\r\n"),
            {.contentLength = "12", .body = Body::Length, .bodyLength = 12}),
      Whole("a length of nothing", Get("Host: a\r\nContent-Length: 0\r\n"), {.contentLength = "0"}),
      Whole("the longest length there is",
            Get("Host: a\r\nContent-Length: 18446744073709551615\r\n"),
            {.contentLength = "18446744073709551615",
             .body = Body::Length,
             .bodyLength = UINT64_MAX}),
      Whole("a length with leading zeros", Get("Host: a\r\nContent-Length: 007\r\n"),
            {.contentLength = "007", .body = Body::Length, .bodyLength = 7}),
      Whole("chunked", Get("Host: a\r\nTransfer-Encoding: chunked\r\n"), chunked),
      Whole("chunked last of several codings",
            Get("Host: a\r\nTransfer-Encoding: gzip, Chunked\r\n"), chunked),
      Whole("chunked in a second field",
            Get("Host: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), chunked),
      Whole("chunked on HTTP/1.0 ends the connection",
            Get("Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", "HTTP/1.0"),
            {.version = "HTTP/1.0",
             .transferEncoding = true,
             .hosts = 0,
             .body = Body::Chunked,
             .keepAlive = false,
             .http10 = true}),
      Whole("Expect: 100-continue", Get("Host: a\r\nExpect: 100-Continue\r\n"),
            {.expectContinue = true}),
      Whole("Expect on HTTP/1.0", Get("Expect: 100-continue\r\n", "HTTP/1.0"), http10),
      Whole("another Expect", Get("Host: a\r\nExpect: 200-ok\r\n")),
      Whole("an empty value", Get("Host: a\r\nX-Empty:\r\nX-Blank:  \r\n")),
      Whole("a control byte in a value", Get("Host: a\r\nX-Bell: \x07\x7f\r\n")),
      Whole("a colon in a value", Get("Host: [::1]:8080\r\n")),
      Whole("an absolute target", "GET http://a/cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n\r\n",
            {.target = "http://a/cgi-bin/timer.pl"}),
      Whole("an empty target", "GET  HTTP/1.1\r\nHost: a\r\n\r\n", {.target = ""}),
      Whole("another method, any bytes", "M\x01!\t /x HTTP/1.1\r\nHost: a\r\n\r\n",
            {.method = "M\x01!\t", .target = "/x"}),

      // What JudgeRequestHead refuses is read as it stands, for it to see.
      Whole("a space in the target", "GET /cgi-bin/timer.pl x HTTP/1.1\r\nHost: a\r\n\r\n",
            {.target = "/cgi-bin/timer.pl x"}),
      Whole("a tab in the target", "GET /cgi-bin/timer.pl\tx HTTP/1.1\r\nHost: a\r\n\r\n",
            {.target = "/cgi-bin/timer.pl\tx"}),
      Whole("NUL bytes in the request line",
            "G\0T /cgi-bin/timer.pl\0 HTTP/1.1\r\nHost: a\r\n\r\n"s,
            {.method = "G\0T"sv, .target = "/cgi-bin/timer.pl\0"sv}),
      Whole("HTTP/1.1 without Host", "GET /cgi-bin/timer.pl HTTP/1.1\r\n\r\n", {.hosts = 0}),
      Whole("two Hosts", Get("Host: a\r\nHost: b\r\n"), {.hosts = 2}),
      Whole("two lengths", Get("Host: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n") + "abcdef",
            {.contentLength = "5", .repeatedContentLength = true, .rest = "abcdef"}),
      Whole("two equal lengths",
            Get("Host: a\r\nContent-Length: 5\r\ncontent-length: 5\r\n") + "abcde",
            {.contentLength = "5", .repeatedContentLength = true, .rest = "abcde"}),
      Whole("length and chunked",
            Get("Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n",
            {.contentLength = "5",
             .transferEncoding = true,
             .body = Body::Chunked,
             .rest = "0\r\n\r\n"}),
      Whole("chunked and length",
            Get("Host: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n",
            {.contentLength = "5",
             .transferEncoding = true,
             .body = Body::Chunked,
             .rest = "0\r\n\r\n"}),

      // Where the head ends.
      Whole("the next request behind", kGet + kGet, {.rest = kGet}),
      Whole("the body behind", Get("Host: a\r\nContent-Length: 5\r\n") + "hello",
            {.contentLength = "5", .body = Body::Length, .bodyLength = 5, .rest = "hello"}),
      Whole("LF alone ends each line", "GET /cgi-bin/timer.pl HTTP/1.1\nHost: a\nX: b\n\n" + kGet,
            {.rest = kGet}),
      Whole("CRLF and LF mixed", "GET /cgi-bin/timer.pl HTTP/1.1\nHost: a\r\n\n"),
      Whole("empty lines before the request", "\r\n\n\r\n" + kGet),
      Whole("a head exactly the limit long", kGet, {}, kGet.size()),
      Whole("a whole head and more than the limit behind it", kGet + kLimitOfBytes,
            {.rest = kLimitOfBytes}),

      // More to come.
      More("nothing yet", ""),
      More("an empty line alone", "\r\n"),
      More("a request line begun", "GET /cgi-bin/timer.pl"),
      More("a word begun", "GARBAGE"),
      More("the fields begun", "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n"),
      More("the last CR", "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n\r"),
      More("a field that would be refused, begun", "GET / HTTP/1.1\r\nHost : a"),

      // Not HTTP at all.
      Drop("one-word request line", "GARBAGE\r\n\r\n"),
      Drop("one word, dropped as soon as its line has come", "GARBAGE\n"),
      Drop("a tab is no space", "GET\t/cgi-bin/timer.pl\tHTTP/1.1\r\n\r\n"),

      // Refused.
      Refuse("no protocol version", "GET /cgi-bin/timer.pl\r\n\r\n", 400),
      Refuse("no version after the last space", "GET /cgi-bin/timer.pl HTTP/1.1 \r\n\r\n", 400),
      Refuse("no method", " /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      Refuse("unknown protocol version", "GET /cgi-bin/timer.pl HTTP/9.9\r\nHost: a\r\n\r\n", 505),
      Refuse("HTTP/2.0", Get("Host: a\r\n", "HTTP/2.0"), 505),
      Refuse("HTTP/0.9", Get("Host: a\r\n", "HTTP/0.9"), 505),
      Refuse("the version refused before the fields have come", "GET / HTTP/2.0\r\nHost", 505),
      Refuse("a version in lower case", Get("Host: a\r\n", "http/1.1"), 400),
      Refuse("a version of two digits", Get("Host: a\r\n", "HTTP/1.10"), 400),
      Refuse("a version without its minor", Get("Host: a\r\n", "HTTP/1"), 400),
      Refuse("a version of letters", Get("Host: a\r\n", "HTTP/x.y"), 400),
      Refuse("a CR alone in the request line", "GET /cgi-bin/timer.pl\rX HTTP/1.1\r\n\r\n", 400),
      Refuse("header line without colon", Get("Host: a\r\nNoColon\r\n"), 400),
      Refuse("an empty name", Get("Host: a\r\n: x\r\n"), 400),
      Refuse("a blank before the colon", Get("Host : a\r\n"), 400),
      Refuse("a tab before the colon", Get("Host\t: a\r\n"), 400),
      Refuse("a blank within the name", Get("X Y: a\r\n"), 400),
      Refuse("a folded line", Get("Host: a\r\nX-Long: one\r\n two\r\n"), 400),
      Refuse("a folded line by a tab", Get("Host: a\r\nX-Long: one\r\n\ttwo\r\n"), 400),
      Refuse("a blank before the first field", Get(" Host: a\r\n"), 400),
      Refuse("a NUL in a field", Get("Host: a\0b\r\n"s), 400),
      Refuse("a NUL in a name", Get("Ho\0st: a\r\n"s), 400),
      Refuse("a CR alone in a field", Get("Host: a\rX-Smuggled: b\r\n"), 400),
      Refuse("a CR alone as a line", "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n", 400),
      Refuse("unreadable Content-Length", Get("Host: a\r\nContent-Length: abc\r\n"), 400),
      Refuse("a negative length", Get("Host: a\r\nContent-Length: -5\r\n"), 400),
      Refuse("a signed length", Get("Host: a\r\nContent-Length: +5\r\n"), 400),
      Refuse("a length and a letter", Get("Host: a\r\nContent-Length: 5a\r\n"), 400),
      Refuse("an empty length", Get("Host: a\r\nContent-Length: \r\n"), 400),
      Refuse("a list of lengths", Get("Host: a\r\nContent-Length: 5, 5\r\n"), 400),
      Refuse("a blank within a length", Get("Host: a\r\nContent-Length: 5 5\r\n"), 400),
      Refuse("a length past 64 bits", Get("Host: a\r\nContent-Length: 18446744073709551616\r\n"),
             400),
      Refuse("a second length unreadable",
             Get("Host: a\r\nContent-Length: 5\r\nContent-Length: x\r\n"), 400),
      Refuse("a coding other than chunked", Get("Host: a\r\nTransfer-Encoding: gzip\r\n"), 400),
      Refuse("chunked not last", Get("Host: a\r\nTransfer-Encoding: chunked, gzip\r\n"), 400),
      Refuse("chunked with a parameter", Get("Host: a\r\nTransfer-Encoding: chunked;x=1\r\n"), 400),
      Refuse("no coding at all", Get("Host: a\r\nTransfer-Encoding: \r\n"), 400),
      Refuse("another coding after chunked in a second field",
             Get("Host: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), 400),
      Refuse("a bad line before the limit counts, not the limit",
             "GET / HTTP/1.1\r\nNoColon\r\nX: " + std::string(2 * kLimit, 'a'), 400),

      // The limit.
      Refuse("oversized header",
             "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20000, 'a') +
                 "\r\n\r\n",
             431),
      Refuse("oversized request line",
             "GET /cgi-bin/timer.pl?" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
             414),
      Refuse("a head one byte over the limit", kGet, 431, kGet.size() - 1),
      Refuse("a request line whose LF is past the limit", kGet, 414, kGet.find('\n')),
      Refuse("a request line whose LF is the limit's last byte", kGet, 431, kGet.find('\n') + 1),
      Refuse("the limit reached by empty lines", std::string(kLimit, '\n') + kGet, 414),
      Refuse("the limit reached by what has come so far", kGet.substr(0, 20), 414, 20),
  };
}

TEST(ParseHttpHead, ReadsHeadsAndRefusesWhatIsNoRequest) {
  for (const HeadRow& row : HeadRows()) {
    SCOPED_TRACE(row.name);
    HttpHead head;
    const HeadResult result = ParseHttpHead(row.bytes, row.limit, &head);
    ASSERT_EQ(result.status, row.status);
    EXPECT_EQ(result.refusal, row.refusal);
    if (row.status == S::Complete) ExpectHead(head, row.want, row.bytes);
  }
}

// A head is whole only at its last byte: every shorter beginning of it needs more, and
// the head read from exactly its bytes is the one read with more behind it.
TEST(ParseHttpHead, AHeadComingByteByByteIsWholeOnlyAtItsLastByte) {
  for (const HeadRow& row : HeadRows()) {
    if (row.status != S::Complete) continue;
    SCOPED_TRACE(row.name);
    const size_t headBytes = row.bytes.size() - row.want.rest.size();
    for (size_t n = 0; n < headBytes; ++n) {
      HttpHead untouched;
      untouched.headBytes = 12345;
      const HeadResult result =
          ParseHttpHead(std::string_view(row.bytes).substr(0, n), row.limit, &untouched);
      ASSERT_EQ(result.status, S::Incomplete) << n << " bytes";
      EXPECT_EQ(untouched.headBytes, 12345u) << n << " bytes";
    }
    const std::string_view whole = std::string_view(row.bytes).substr(0, headBytes);
    HttpHead head;
    ASSERT_EQ(ParseHttpHead(whole, row.limit, &head).status, S::Complete);
    Want want = row.want;
    want.rest = "";
    ExpectHead(head, want, whole);
  }
}

// What the service answers a request, from the reader, JudgeRequestHead and, for a
// chunked body, JudgeRequestBody: 0 when it closes without a word.
int ServiceStatus(const std::string& bytes) {
  constexpr size_t kBodyLimit = 1024;  // the service's
  HttpHead head;
  const HeadResult result = ParseHttpHead(bytes, kLimit, &head);
  if (result.status == S::Dropped || result.status == S::Incomplete) return 0;
  if (result.status == S::Refused) return result.refusal;
  TimeRequestVerdict verdict = JudgeRequestHead(head.request, kBodyLimit);
  if (verdict == TimeRequestVerdict::Page && head.body == Body::Chunked) {
    ChunkedBody body;
    size_t used = 0;
    if (body.Feed(std::string_view(bytes).substr(head.headBytes), &used) !=
        ChunkedBody::State::Done)
      return 400;
    verdict = JudgeRequestBody(verdict, body.DataBytes(), kBodyLimit);
  }
  switch (verdict) {
    case TimeRequestVerdict::Page:
      return 200;
    case TimeRequestVerdict::BadRequest:
      return 400;
    case TimeRequestVerdict::NotFound:
      return 404;
    case TimeRequestVerdict::NotAllowed:
      return 405;
    case TimeRequestVerdict::TooLarge:
      return 413;
  }
  return -1;
}

// The statuses the service gives (tests/timed/time_service_test.cpp), now from this reader.
TEST(ParseHttpHead, FeedsTheVerdictTheServiceAnswers) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string chunked4096 = "1000\r\n" + std::string(4096, 'a') + "\r\n0\r\n\r\n";
  const Case cases[] = {
      {"the page", kGet, 200},
      {"query ignored", "GET /cgi-bin/timer.pl?x=1&y=2 HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"HTTP/1.0", "GET /cgi-bin/timer.pl HTTP/1.0\r\n\r\n", 200},
      {"small body ignored", Get("Host: a\r\nContent-Length: 5\r\n") + "hello", 200},
      {"a small chunked body ignored",
       Get("Host: a\r\nTransfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n", 200},
      {"another method", "POST /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n\r\n", 405},
      {"no protocol version", "GET /cgi-bin/timer.pl\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /cgi-bin/timer.pl HTTP/1.1\r\n\r\n", 400},
      {"header line without colon", Get("Host: a\r\nNoColon\r\n"), 400},
      {"unreadable Content-Length", Get("Host: a\r\nContent-Length: abc\r\n"), 400},
      {"unknown protocol version", Get("Host: a\r\n", "HTTP/9.9"), 505},
      {"oversized header", Get("Host: a\r\nX-Big: " + std::string(20000, 'a') + "\r\n"), 431},
      {"oversized request line",
       "GET /cgi-bin/timer.pl?" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
      {"announced body over the limit", Get("Host: a\r\nContent-Length: 5000\r\n"), 413},
      {"chunked body over the limit",
       Get("Host: a\r\nTransfer-Encoding: chunked\r\n") + chunked4096, 413},
      {"chunked body over the limit to another path",
       "GET /elsewhere HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked4096,
       404},
      {"one-word request line", "GARBAGE\r\n\r\n", 0},
      {"two lengths", Get("Host: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n") + "abcdef", 400},
      {"two equal lengths", Get("Host: a\r\nContent-Length: 5\r\ncontent-length: 5\r\n") + "abcde",
       400},
      {"length and chunked",
       Get("Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", 400},
      {"chunked and length",
       Get("Host: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n", 400},
      {"two Hosts", Get("Host: a\r\nHost: b\r\n"), 400},
      {"a space in the target", "GET /cgi-bin/timer.pl x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceStatus(c.request), c.status);
  }
}

struct BodyRow {
  const char* name;
  std::string bytes;
  ChunkedBody::State state;
  uint64_t dataBytes = 0;
  std::string_view rest = "";  // Done: the bytes after the body, left unused
};

std::vector<BodyRow> BodyRows() {
  using St = ChunkedBody::State;
  const std::string sizeLineAtMost = "5;" + std::string(kChunkLineMost - 2, 'x') + "\r\n";
  const std::string trailerAtMost = "X: " + std::string(kChunkLineMost - 3, 'x') + "\r\n";
  return {
      {"no data", "0\r\n\r\n", St::Done},
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", St::Done, 5},
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", St::Done, 11},
      {"hex in either case", "a\r\n0123456789\r\nB\r\n0123456789A\r\n0\r\n\r\n", St::Done, 21},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", St::Done, 5},
      {"extensions skipped", "5;name=value\r\nhello\r\n0;last\r\n\r\n", St::Done, 5},
      {"blanks before an extension", "5 \t; x=\"a b\"\r\nhello\r\n0\r\n\r\n", St::Done, 5},
      {"LF alone ends each line", "5\nhello\n0\nX: 1\n\n", St::Done, 5},
      {"CRLF and LF mixed", "5;x\nhello\r\n0\r\n\n", St::Done, 5},
      {"trailers skipped", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: \0\r\n\r\n"s, St::Done, 5},
      {"data of any bytes", "4\r\n\r\n\0\n\r\n0\r\n\r\n"s, St::Done, 4},
      {"the next request left unused", "5\r\nhello\r\n0\r\n\r\n" + kGet, St::Done, 5, kGet},
      {"a size line at its longest", sizeLineAtMost + "hello\r\n0\r\n\r\n", St::Done, 5},
      {"a trailer line at its longest", "0\r\n" + trailerAtMost + "\r\n", St::Done},

      {"nothing yet", "", St::More},
      {"a size begun", "1", St::More},
      {"data begun", "5\r\nhel", St::More, 3},
      {"the data's CR", "5\r\nhello\r", St::More, 5},
      {"a trailer begun", "0\r\nX-Sum: 1\r\n", St::More},
      {"the last CR", "0\r\n\r", St::More},
      {"the largest size", "ffffffffffffffff\r\nabc", St::More, 3},

      {"no size", "\r\n\r\n", St::Malformed},
      {"a size of letters", "x\r\n", St::Malformed},
      {"a negative size", "-5\r\nhello\r\n0\r\n\r\n", St::Malformed},
      {"a blank before the size", " 5\r\nhello\r\n0\r\n\r\n", St::Malformed},
      {"a blank and no extension", "5 \r\nhello\r\n0\r\n\r\n", St::Malformed},
      {"a size past 64 bits", "10000000000000000\r\n", St::Malformed},
      {"a size and a letter", "5x\r\nhello\r\n", St::Malformed},
      {"a CR alone after the size", "5\rhello", St::Malformed},
      {"more data than the size", "5\r\nhello!\r\n0\r\n\r\n", St::Malformed, 5},
      {"a CR alone after the data", "5\r\nhello\rX", St::Malformed, 5},
      {"a CR alone in a trailer", "0\r\nX: 1\rY: 2\r\n\r\n", St::Malformed},
      {"a CR alone at the end", "0\r\n\rX", St::Malformed},
      {"a size line too long", "5;" + std::string(kChunkLineMost - 1, 'x') + "\r\n", St::Malformed},
      {"a size line too long, without its end", "5;" + std::string(kChunkLineMost, 'x'),
       St::Malformed},
      {"a trailer line too long", "0\r\nX: " + std::string(kChunkLineMost - 2, 'x') + "\r\n",
       St::Malformed},
  };
}

// What one body does when fed in the pieces `cuts` make, fed on while it wants more.
struct Outcome {
  ChunkedBody::State state = ChunkedBody::State::More;
  uint64_t dataBytes = 0;
  size_t used = 0;
};

Outcome FeedInPieces(std::string_view bytes, const std::vector<size_t>& cuts) {
  ChunkedBody body;
  Outcome outcome;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    size_t used = 0;
    outcome.state = body.Feed(bytes.substr(from, to - from), &used);
    EXPECT_LE(used, to - from);
    outcome.used += used;
    if (outcome.state != ChunkedBody::State::More) break;
    EXPECT_EQ(used, to - from) << "a body that wants more takes all it is given";
    from = to;
  }
  outcome.dataBytes = body.DataBytes();
  return outcome;
}

void ExpectOutcome(const Outcome& outcome, const BodyRow& row) {
  EXPECT_EQ(outcome.state, row.state);
  EXPECT_EQ(outcome.dataBytes, row.dataBytes);
  if (row.state == ChunkedBody::State::Done) {
    EXPECT_EQ(std::string_view(row.bytes).substr(outcome.used), row.rest);
  }
}

TEST(ChunkedBody, CountsTheDataAndFindsTheBodysEnd) {
  for (const BodyRow& row : BodyRows()) {
    SCOPED_TRACE(row.name);
    ExpectOutcome(FeedInPieces(row.bytes, {}), row);
  }
}

TEST(ChunkedBody, ReadsTheSameSplitAnywhereOrAByteAtATime) {
  for (const BodyRow& row : BodyRows()) {
    SCOPED_TRACE(row.name);
    for (size_t cut = 0; cut <= row.bytes.size(); ++cut) {
      SCOPED_TRACE("split at " + std::to_string(cut));
      ExpectOutcome(FeedInPieces(row.bytes, {cut}), row);
    }
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < row.bytes.size(); ++cut) everyByte.push_back(cut);
    SCOPED_TRACE("a byte at a time");
    ExpectOutcome(FeedInPieces(row.bytes, everyByte), row);
  }
}

TEST(ChunkedBody, TakesNothingOnceDoneOrMalformed) {
  for (const std::string& bytes : {"0\r\n\r\n"s, "x\r\n"s}) {
    SCOPED_TRACE(bytes);
    ChunkedBody body;
    size_t used = 0;
    const ChunkedBody::State state = body.Feed(bytes, &used);
    ASSERT_NE(state, ChunkedBody::State::More);
    EXPECT_EQ(body.Feed("5\r\nhello\r\n", &used), state);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(body.DataBytes(), 0u);
  }
}

}  // namespace
