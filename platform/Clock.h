// The device clock: local date and time through the system zone, and a monotonic
// clock for measuring intervals.
#pragma once

#include <chrono>

#include "platform/SystemTime.h"

class IClock {
 public:
  virtual ~IClock() = default;
  // The current local date and time in all eight fields, milliseconds included.
  virtual void GetLocalTime(SYSTEMTIME* st) = 0;
  // Sets the clock to the local date and time *st (wDayOfWeek is ignored). Returns
  // false, leaving the clock as it was, when a field is out of range or the change
  // is not allowed.
  virtual bool SetLocalTime(const SYSTEMTIME* st) = 0;
  // Time on a monotonic clock (std::chrono::steady_clock's epoch in production).
  virtual std::chrono::nanoseconds MonotonicNow() = 0;
};
