// SPDX-License-Identifier: MIT
// The rule that decides what a request gets, apart from the HTTP layer.
#include <gtest/gtest.h>

#include <string>

#include "timed/TimeRequest.h"

namespace {

using V = TimeRequestVerdict;
using namespace std::string_literals;

TEST(JudgeRequestHead, GivesThePageOnlyForItsPathByGetOrHead) {
  struct Case {
    std::string method;
    std::string target;
    const char* contentLength;  // nullptr: no header
    V verdict;
    bool repeatedContentLength = false;
    bool transferEncoding = false;
    const char* version = "";
    unsigned hosts = 0;
  };
  const Case cases[] = {
      {"GET", "/cgi-bin/timer.pl", nullptr, V::Page},
      {"HEAD", "/cgi-bin/timer.pl", nullptr, V::Page},
      {"GET", "/cgi-bin/timer.pl?x=1&y=%00", nullptr, V::Page},
      {"GET", "/cgi-bin/timer%2epl", nullptr, V::Page},
      {"GET", "/%63gi-bin/timer.pl", nullptr, V::Page},
      {"GET", "/cgi-bin/timer.pl%00.html", nullptr, V::NotFound},
      {"GET", "/cgi-bin/timer.pl%00", nullptr, V::NotFound},
      {"GET", "/cgi-bin/timer.pl\0.html"s, nullptr, V::NotFound},
      {"GET", "/cgi-bin/timer.pl\0"s, nullptr, V::NotFound},
      {"GET", "/cgi-bin/timer.p%", nullptr, V::NotFound},
      {"GET", "/cgi-bin/timer.pl%", nullptr, V::NotFound},
      {"GET", "/cgi-bin/timer.pl%2", nullptr, V::NotFound},
      {"GET", "/cgi-bin/timer.pl/", nullptr, V::NotFound},
      {"GET", "/cgi-bin/timer.p", nullptr, V::NotFound},
      {"GET", "", nullptr, V::NotFound},
      {"GET", "?/cgi-bin/timer.pl", nullptr, V::NotFound},
      // The absolute form, as sent to a proxy.
      {"GET", "http://localhost/cgi-bin/timer.pl", nullptr, V::Page},
      {"GET", "HTTP://[::1]:8080/cgi-bin/timer.pl?x", nullptr, V::Page},
      {"HEAD", "https://host/cgi-bin/timer%2epl", nullptr, V::Page},
      {"GET", "http://host/cgi-bin/timer.pl%00", nullptr, V::NotFound},
      {"GET", "http://host/cgi-bin/timer.pl\0"s, nullptr, V::NotFound},
      {"GET", "http://host\0/cgi-bin/timer.pl"s, nullptr, V::NotFound},
      {"GET", "http://host?/cgi-bin/timer.pl", nullptr, V::NotFound},
      {"GET", "http://host", nullptr, V::NotFound},
      {"GET", "http:/cgi-bin/timer.pl", nullptr, V::NotFound},
      {"GET", "ftp://host/cgi-bin/timer.pl", nullptr, V::NotFound},
      {"GET", "//host/cgi-bin/timer.pl", nullptr, V::NotFound},
      {"POST", "http://host/cgi-bin/timer.pl", nullptr, V::NotAllowed},
      {"POST", "/cgi-bin/timer.pl", nullptr, V::NotAllowed},
      {"get", "/cgi-bin/timer.pl", nullptr, V::NotAllowed},
      {"POST", "/elsewhere", nullptr, V::NotFound},
      {"GET", "/cgi-bin/timer.pl", "1024", V::Page},
      {"GET", "/cgi-bin/timer.pl", "1025", V::TooLarge},
      {"GET", "/cgi-bin/timer.pl", "99999999999999999999999", V::TooLarge},
      {"GET", "/elsewhere", "5000", V::NotFound},
      // Framing in doubt comes before everything else.
      {"GET", "/cgi-bin/timer.pl", "5", V::BadRequest, true},
      {"GET", "/elsewhere", "5", V::BadRequest, true},
      {"POST", "/cgi-bin/timer.pl", "5", V::BadRequest, false, true},
      {"GET", "/cgi-bin/timer.pl", "5000", V::BadRequest, false, true},
      {"GET", "/cgi-bin/timer.pl", nullptr, V::Page, false, true},
      {"GET", "/cgi-bin/timer.pl x", nullptr, V::BadRequest},
      {"GET", "/elsewhere\tx", nullptr, V::BadRequest},
      {"GET", "/cgi-bin/timer.pl", nullptr, V::BadRequest, false, false, "HTTP/1.1", 0},
      {"GET", "/cgi-bin/timer.pl", nullptr, V::Page, false, false, "HTTP/1.1", 1},
      {"GET", "/cgi-bin/timer.pl", nullptr, V::BadRequest, false, false, "HTTP/1.1", 2},
      {"GET", "/cgi-bin/timer.pl", nullptr, V::BadRequest, false, false, "HTTP/1.2", 0},
      {"GET", "/cgi-bin/timer.pl", nullptr, V::Page, false, false, "HTTP/1.2", 1},
      {"GET", "/cgi-bin/timer.pl", nullptr, V::Page, false, false, "HTTP/1.0", 0},
      {"GET", "/cgi-bin/timer.pl", nullptr, V::BadRequest, false, false, "HTTP/1.0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    TimeRequestHead head{c.method, c.target, std::nullopt};
    if (c.contentLength) head.contentLength = c.contentLength;
    head.repeatedContentLength = c.repeatedContentLength;
    head.transferEncoding = c.transferEncoding;
    head.version = c.version;
    head.hosts = c.hosts;
    EXPECT_EQ(JudgeRequestHead(head, 1024), c.verdict);
  }
}

TEST(JudgeRequestBody, RefusesThePagesBodyOnlyPastTheLimitAndKeepsTheHeadsRefusal) {
  EXPECT_EQ(JudgeRequestBody(V::Page, 0, 1024), V::Page);
  EXPECT_EQ(JudgeRequestBody(V::Page, 1024, 1024), V::Page);
  EXPECT_EQ(JudgeRequestBody(V::Page, 1025, 1024), V::TooLarge);
  for (V head : {V::NotFound, V::NotAllowed, V::TooLarge}) {
    // TooLarge stays even with 0 bytes counted, since an announced length can be refused before
    // any body arrives.
    EXPECT_EQ(JudgeRequestBody(head, 0, 1024), head);
    EXPECT_EQ(JudgeRequestBody(head, 1025, 1024), head);
  }
}

}  // namespace
