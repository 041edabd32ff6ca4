// SPDX-License-Identifier: MIT
// Clock and time zone records of the device, with the field names and widths the
// commands are written against.
#pragma once

#include <chrono>
#include <cstdint>

// A calendar date and time of day. Every field is an unsigned 16-bit number, so a
// negative value stored into one wraps modulo 2^16.
struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;      // 1 = January
  uint16_t wDayOfWeek = 0;  // 0 = Sunday
  uint16_t wDay = 0;        // 1..31
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

// Whether the clock can take the record: a year 1601..30827, a date the calendar
// knows, a time of day below 24:00:00.000. wDayOfWeek is not looked at.
inline bool IsSettableClockRecord(const SYSTEMTIME& st) {
  using namespace std::chrono;
  if (st.wYear < 1601 || st.wYear > 30827) return false;
  const year_month_day date{year{st.wYear}, month{st.wMonth}, day{st.wDay}};
  return date.ok() && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
         st.wMilliseconds < 1000;
}

inline bool operator==(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek &&
         a.wDay == b.wDay && a.wHour == b.wHour && a.wMinute == b.wMinute &&
         a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

// The device's time zone. All biases are signed minutes with local time =
// Universal Time - (Bias + StandardBias or DaylightBias, whichever is in force).
struct TIME_ZONE_INFORMATION {
  int32_t Bias = 0;
  char16_t StandardName[32] = {};
  SYSTEMTIME StandardDate;
  int32_t StandardBias = 0;
  char16_t DaylightName[32] = {};
  SYSTEMTIME DaylightDate;
  int32_t DaylightBias = 0;
};

// Results of the zone query: which bias is in force now.
inline constexpr uint32_t TIME_ZONE_ID_UNKNOWN = 0;  // the zone has no daylight time
inline constexpr uint32_t TIME_ZONE_ID_STANDARD = 1;
inline constexpr uint32_t TIME_ZONE_ID_DAYLIGHT = 2;
inline constexpr uint32_t TIME_ZONE_ID_INVALID = 0xFFFFFFFF;
