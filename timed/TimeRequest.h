// SPDX-License-Identifier: MIT
// What the service makes of a request the HTTP layer has read: the page, or which
// refusal. Pure, so the handler and the fuzzer run the very same rule.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

enum class TimeRequestVerdict {
  Page,        // the time page (its body, if any, is read and dropped first)
  BadRequest,  // 400, and the connection closed: a malformed head, or one whose framing
               // cannot be trusted
  NotFound,    // 404: not the page's path
  NotAllowed,  // 405: the page, but neither GET nor HEAD
  TooLarge,    // 413: a body over the limit
};

struct TimeRequestHead {
  std::string_view method;
  std::string_view target;  // the request target as sent: undecoded, query included
  std::optional<std::string_view> contentLength;  // the header's value, when sent
  bool repeatedContentLength = false;             // more than one Content-Length field
  bool transferEncoding = false;                  // a Transfer-Encoding field
  std::string_view version = {};                  // "HTTP/1.1", "HTTP/1.0"
  unsigned hosts = 0;                             // Host fields
};

// The verdict on a request head. The path is the target up to "?" with %XX decoded,
// after the scheme and authority of an absolute target ("http://host/...");
// it is the page only when it is exactly "/cgi-bin/timer.pl" (a decoded or literal
// NUL byte makes it another path). Framing first: two Content-Length fields, or one
// with Transfer-Encoding, leave the body's end in doubt (a proxy in front may see
// another end than ours), so the request is refused; so is a target with a space or
// a tab in it, an HTTP/1.1 request without a Host field, and any with two. Then path,
// method, and the announced length.
TimeRequestVerdict JudgeRequestHead(const TimeRequestHead& head, size_t bodyLimit);

// The verdict once bodyBytes of body have come in (a chunked body announces no length)
// on a request whose head was judged `head`: the head's refusal stands, as the path and
// the method come before the length; the page's body over the limit is TooLarge.
TimeRequestVerdict JudgeRequestBody(TimeRequestVerdict head, size_t bodyBytes, size_t bodyLimit);
