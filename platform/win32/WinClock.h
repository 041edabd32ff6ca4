// SPDX-License-Identifier: MIT
// The device clock on Windows: GetLocalTime and SetLocalTime in the system's zone.
#pragma once

#include <chrono>

#include "platform/Clock.h"
#include "platform/SystemTime.h"

class WinClock final : public IClock {
 public:
  void GetLocalTime(SYSTEMTIME* st) override;
  using IClock::SetLocalTime;
  // Refuses a record the clock cannot take (IsSettableClockRecord) without asking the
  // system; otherwise sets the local time to *st plus the time since heldAt. False, with
  // the system's reason on standard error, when the system refuses: the process lacks the
  // right to change the system time.
  bool SetLocalTime(const SYSTEMTIME* st, std::chrono::nanoseconds heldAt) override;
  // steady_clock since its epoch (the performance counter).
  std::chrono::nanoseconds MonotonicNow() override;
};
