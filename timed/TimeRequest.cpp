// SPDX-License-Identifier: MIT
// The rule for which requests get the page. The HTTP layer hands over C strings, so
// the path is decoded here from the raw target with its length kept: a "%00" must
// not cut "/cgi-bin/timer.pl%00.html" down to the page's path.
#include "timed/TimeRequest.h"

#include <strings.h>

#include <charconv>
#include <cstdint>

#include "platform/TimePagePath.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The target without the scheme and authority of its absolute form
// ("http://host:80/path" is "/path"; a proxy sends that form, and a server must take it).
std::string_view OriginForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() ||
        strncasecmp(target.data(), scheme.data(), scheme.size()) != 0)
      continue;
    const std::string_view rest = target.substr(scheme.size());
    const size_t path = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, path);
    // A NUL byte is no more part of a host name than of the page's path.
    if (authority.find('\0') != std::string_view::npos) return target;
    return path == std::string_view::npos ? std::string_view() : rest.substr(path);
  }
  return target;
}

// Whether target's path (up to "?"), with %XX decoded, is exactly the page's path.
// A "%" not followed by two hex digits stands for itself.
bool IsTimePagePath(std::string_view target) {
  const std::string_view page = kTimePagePath;
  target = OriginForm(target);
  target = target.substr(0, target.find('?'));
  size_t matched = 0;
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%' && i + 2 < target.size() && HexValue(target[i + 1]) >= 0 &&
        HexValue(target[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(target[i + 1]) * 16 + HexValue(target[i + 2]));
      i += 2;
    }
    if (matched == page.size() || page[matched] != c) return false;
    ++matched;
  }
  return matched == page.size();
}

}  // namespace

TimeRequestVerdict JudgeRequestHead(const TimeRequestHead& head, size_t bodyLimit) {
  if (head.repeatedContentLength || (head.transferEncoding && head.contentLength))
    return TimeRequestVerdict::BadRequest;
  // HTTP/1.1 and any later 1.x (served as 1.1) must name the host.
  const bool hostRequired = head.version.starts_with("HTTP/1.") && head.version != "HTTP/1.0";
  if (head.target.find_first_of(" \t") != std::string_view::npos ||
      (hostRequired && head.hosts == 0) || head.hosts > 1)
    return TimeRequestVerdict::BadRequest;
  if (!IsTimePagePath(head.target)) return TimeRequestVerdict::NotFound;
  if (head.method != "GET" && head.method != "HEAD") return TimeRequestVerdict::NotAllowed;
  if (head.contentLength) {
    uint64_t length = 0;
    const std::string_view text = *head.contentLength;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), length);
    // The HTTP layer refuses a length it cannot read; one too large to hold is too large.
    if (failure == std::errc::result_out_of_range) return TimeRequestVerdict::TooLarge;
    if (failure == std::errc() && length > bodyLimit) return TimeRequestVerdict::TooLarge;
  }
  return TimeRequestVerdict::Page;
}

TimeRequestVerdict JudgeRequestBody(TimeRequestVerdict head, size_t bodyBytes, size_t bodyLimit) {
  if (head != TimeRequestVerdict::Page) return head;
  return bodyBytes > bodyLimit ? TimeRequestVerdict::TooLarge : TimeRequestVerdict::Page;
}
