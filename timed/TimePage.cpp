// SPDX-License-Identifier: MIT
// The time page and the half-second instant at which it goes out.
#include "timed/TimePage.h"

#include <cstdio>
#include <cstring>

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

// The calendar fields of a second of Universal Time, without the C library's lock
// (gmtime_r takes the time zone's, which the threads that send a crowd's pages would
// queue for). Days to civil dates as in the proleptic Gregorian calendar.
tm UtcFields(time_t utcSecond) {
  constexpr long long kDay = 86'400;
  long long days = utcSecond / kDay;
  long long rest = utcSecond % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  tm utc{};
  utc.tm_hour = static_cast<int>(rest / 3600);
  utc.tm_min = static_cast<int>(rest / 60 % 60);
  utc.tm_sec = static_cast<int>(rest % 60);
  utc.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  const long long z = days + 719'468;
  const long long era = (z >= 0 ? z : z - 146'096) / 146'097;
  const long long dayOfEra = z - era * 146'097;
  const long long yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long shifted = (5 * dayOfYear + 2) / 153;  // months from March
  const long long month = shifted < 10 ? shifted + 3 : shifted - 9;
  utc.tm_mday = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  utc.tm_mon = static_cast<int>(month - 1);
  utc.tm_year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0) - 1900);
  return utc;
}

std::string Page(time_t utcSecond, const std::string& afterStamp) {
  const tm utc = UtcFields(utcSecond);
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

size_t TimePageWriter::Append(std::string& out, time_t utcSecond) {
  if (!m_pageMade || utcSecond != m_pageSecond) {
    m_page = TimePage(timespec{utcSecond, 0});
    m_instantAt = m_page.find(kSentLead) + kSentLead.size();
    m_pageSecond = utcSecond;
    m_pageMade = true;
  }
  const size_t at = out.size();
  out += m_page;
  return at + m_instantAt;
}

void TimePageWriter::WriteInstant(char* at, const timespec& sent) {
  // As FormatServiceInstant writes it, digit by digit: this runs between the reading of
  // the instant and the write that sends it.
  if (sent.tv_sec < 0) {
    char text[48];
    const int length = std::snprintf(text, sizeof text, "%0*lld.%09ld", kSentSecondsWidth,
                                     static_cast<long long>(sent.tv_sec), sent.tv_nsec);
    if (length > 0) std::memcpy(at, text, static_cast<size_t>(length));
    return;
  }
  unsigned long long seconds = static_cast<unsigned long long>(sent.tv_sec);
  for (int i = kSentSecondsWidth - 1; i >= 0; --i, seconds /= 10)
    at[i] = static_cast<char>('0' + seconds % 10);
  at[kSentSecondsWidth] = '.';
  unsigned long nanoseconds = static_cast<unsigned long>(sent.tv_nsec);
  for (int i = kSentSecondsWidth + 9; i > kSentSecondsWidth; --i, nanoseconds /= 10)
    at[i] = static_cast<char>('0' + nanoseconds % 10);
}

const std::string& TimePageWriter::HttpDate(time_t utcSecond) {
  if (!m_dateMade || utcSecond != m_dateSecond) {
    const tm utc = UtcFields(utcSecond);
    char text[40];
    const int length =
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                      kWeekdays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                      utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    m_date.assign(text, length > 0 ? static_cast<size_t>(length) : 0);
    m_dateSecond = utcSecond;
    m_dateMade = true;
  }
  return m_date;
}
