// SPDX-License-Identifier: MIT
// A device clock for tests: a local time the test sets, a monotonic clock the test
// advances, and a record of every attempt to set the clock. Never touches the
// machine's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/Clock.h"
#include "platform/SystemTime.h"

class FakeClock final : public IClock {
 public:
  struct SetCall {
    SYSTEMTIME record;                   // as handed in, accepted or not
    std::chrono::nanoseconds at{0};      // the monotonic time of the call
    std::chrono::nanoseconds heldAt{0};  // when the record held, as handed in
    bool accepted = false;
  };

  // What GetLocalTime reports; it does not tick. An accepted SetLocalTime writes it.
  SYSTEMTIME localTime{};
  // Reported by MonotonicNow; only Advance (or the test) moves it.
  std::chrono::nanoseconds monotonic{std::chrono::seconds(1000)};
  // False: every change is refused, as when the process may not set the clock.
  bool allowed = true;
  std::vector<SetCall> setCalls;
  int getLocalTimeCalls = 0;

  void Advance(std::chrono::nanoseconds by) { monotonic += by; }

  void GetLocalTime(SYSTEMTIME* st) override {
    ++getLocalTimeCalls;
    *st = localTime;
  }

  using IClock::SetLocalTime;
  // Refuses what the real clock refuses (wDayOfWeek is not looked at). The local
  // time becomes the record as handed in, whatever heldAt says.
  bool SetLocalTime(const SYSTEMTIME* st, std::chrono::nanoseconds heldAt) override {
    const bool accepted = allowed && InRange(*st);
    setCalls.push_back({*st, monotonic, heldAt, accepted});
    if (accepted) localTime = *st;
    return accepted;
  }

  std::chrono::nanoseconds MonotonicNow() override { return monotonic; }

  static bool InRange(const SYSTEMTIME& st) {
    return st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
           st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 &&
           st.wSecond < 60 && st.wMilliseconds < 1000;
  }

 private:
  // Kept apart from the product's calendar code so that a fault there shows.
  static unsigned DaysInMonth(unsigned year, unsigned month) {
    if (month == 2) return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
    return month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31;
  }
};

// A local date and time for tests, day of the week included.
inline SYSTEMTIME LocalTime(uint16_t year, uint16_t month, uint16_t day, uint16_t dayOfWeek,
                            uint16_t hour, uint16_t minute, uint16_t second,
                            uint16_t milliseconds = 0) {
  SYSTEMTIME st;
  st.wYear = year;
  st.wMonth = month;
  st.wDayOfWeek = dayOfWeek;
  st.wDay = day;
  st.wHour = hour;
  st.wMinute = minute;
  st.wSecond = second;
  st.wMilliseconds = milliseconds;
  return st;
}
