// SPDX-License-Identifier: MIT
// How our time service says when it had the request and when it sent the page, so the
// client can take the service's own delay out of the round trip. The service writes
// these, the client reads them; nothing else in the page changes.
//   response header   "Time-Received: <seconds>.<9 digits>"
//   in the body       "<!--sent <12 digits>.<9 digits>-->" after the stamp's marker,
//                     where the stamp's cut never reads
// Each instant is Universal Time since 1970-01-01, in seconds and nanoseconds, on the
// service's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view kReceivedHeader = "Time-Received";
inline constexpr std::string_view kSentLead = "<!--sent ";
inline constexpr std::string_view kSentTail = "-->";

// "<seconds>.<9 digits>" of a timespec's two fields (nanoseconds 0 to 999999999); the
// seconds zero-padded to `width` digits (a minus sign counts as one), so that a page
// keeps its length for every year from 1000 to 9999.
inline std::string FormatServiceInstant(int64_t seconds, long nanoseconds, int width = 0) {
  char text[48];
  const int length = std::snprintf(text, sizeof text, "%0*lld.%09ld", width,
                                   static_cast<long long>(seconds), nanoseconds);
  return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

// The instant of `text` ("<seconds>.<9 digits>" as FormatServiceInstant writes it: signed
// seconds plus a fraction that is never negative; blanks around it allowed) as
// nanoseconds since 1970; nothing when it is not exactly that, or lies beyond what
// nanoseconds since 1970 hold (the years 1678 to 2262).
inline std::optional<std::chrono::nanoseconds> ParseServiceInstant(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t point = text.find('.');
  if (point == 0 || point == std::string_view::npos || point > 15 || text.size() != point + 10)
    return std::nullopt;
  int64_t seconds = 0;
  int64_t fraction = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == point) continue;
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int64_t& into = i < point ? seconds : fraction;
    into = into * 10 + (c - '0');
  }
  // Nanoseconds since 1970 reach to the year 2262.
  constexpr int64_t kMostSeconds = INT64_MAX / 1'000'000'000 - 1;
  if (seconds > kMostSeconds) return std::nullopt;
  return std::chrono::seconds(negative ? -seconds : seconds) + std::chrono::nanoseconds(fraction);
}

// The sending instant our service writes behind the stamp's marker, looked for in
// `bytes` from `from` (where the stamp's marker ends) on; nothing when the bytes hold
// none there.
inline std::optional<std::chrono::nanoseconds> SentInstantIn(std::string_view bytes, size_t from) {
  const size_t lead = bytes.find(kSentLead, from);
  if (lead == std::string_view::npos) return std::nullopt;
  const size_t start = lead + kSentLead.size();
  const size_t tail = bytes.find(kSentTail, start);
  if (tail == std::string_view::npos) return std::nullopt;
  return ParseServiceInstant(bytes.substr(start, tail - start));
}
