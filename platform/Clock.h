// SPDX-License-Identifier: MIT
// The device clock: local date and time through the system zone, and a monotonic
// clock for measuring intervals.
#pragma once

#include <chrono>

#include "platform/SystemTime.h"

// The window runs a command's clock change on a helper thread (ServedClock) while its
// own thread serves the event loop and the command waits: SetLocalTime may be called
// from any thread, one call at a time, and must not reach the window, its widgets or
// anything else that belongs to the window's thread. GetLocalTime is called on the
// window's thread; MonotonicNow there and from inside a fetch (ITimePageSource), which
// runs on a helper thread too.
class IClock {
 public:
  virtual ~IClock() = default;
  // The current local date and time in all eight fields, milliseconds included.
  virtual void GetLocalTime(SYSTEMTIME* st) = 0;
  // Sets the clock to the local date and time *st (wDayOfWeek is ignored) as it stood
  // at the monotonic instant `heldAt` (MonotonicNow's clock): at the change the clock
  // reads *st plus the time since heldAt, so a time known to a fraction of a
  // millisecond needs no rounding (heldAt lies that fraction before the instant it
  // was known at), and the call's own work does not make the clock late. Returns
  // false, leaving the clock as it was, when a field is out of range or the change
  // is not allowed.
  virtual bool SetLocalTime(const SYSTEMTIME* st, std::chrono::nanoseconds heldAt) = 0;
  // *st as it stands now.
  bool SetLocalTime(const SYSTEMTIME* st) { return SetLocalTime(st, MonotonicNow()); }
  // Time on a monotonic clock (std::chrono::steady_clock's epoch in production).
  virtual std::chrono::nanoseconds MonotonicNow() = 0;
};
