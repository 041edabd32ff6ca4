// SPDX-License-Identifier: MIT
// The time page and the half-second instant at which it goes out.
#include "timed/TimePage.h"

#include <cstdio>

#include "platform/ServiceInstants.h"

namespace {

constexpr long kNanosecondsPerSecond = 1'000'000'000;
constexpr long kHalfSecond = kNanosecondsPerSecond / 2;

// Our own names: the page must not depend on the process locale.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Seconds from 1970 of the years 1000 to 9999 take 12 characters, sign included.
constexpr int kSentSecondsWidth = 12;

std::string Page(time_t utcSecond, const std::string& afterStamp) {
  tm utc{};
  gmtime_r(&utcSecond, &utc);
  // The client takes the first "UTC" and the text after the last ">" in front of it,
  // so the marker appears once, right behind the time, and nothing earlier spells it.
  char page[256];
  const int length =
      std::snprintf(page, sizeof page,
                    "<!DOCTYPE html>\n<html><head><title>Time</title></head><body>"
                    "<p>%s, %02d %s %04d</p><p>%02d:%02d:%02d UTC</p>%s</body></html>\n",
                    kWeekdays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                    utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec, afterStamp.c_str());
  return std::string(page, length > 0 ? static_cast<size_t>(length) : 0);
}

}  // namespace

std::string TimePage(time_t utcSecond) {
  return Page(utcSecond, "");
}

std::string TimePage(const timespec& sent) {
  // Behind the marker, where the client's cut of the stamp never reads; the field holds
  // neither "utc" nor "UTC".
  return Page(sent.tv_sec, std::string(kSentLead) +
                               FormatServiceInstant(sent.tv_sec, sent.tv_nsec, kSentSecondsWidth) +
                               std::string(kSentTail));
}

timespec NextHalfSecond(const timespec& now) {
  timespec due{now.tv_sec, kHalfSecond};
  if (now.tv_nsec > kHalfSecond) ++due.tv_sec;
  return due;
}

long long NanosecondsBetween(const timespec& a, const timespec& b) {
  return (static_cast<long long>(b.tv_sec) - a.tv_sec) * kNanosecondsPerSecond +
         (b.tv_nsec - a.tv_nsec);
}
