// SPDX-License-Identifier: MIT
// The device clock: local date and time through the system zone; changes go to a
// clock back end.
#pragma once

#include <chrono>
#include <memory>

#include "platform/Clock.h"
#include "platform/ClockBackend.h"
#include "platform/SystemTime.h"

class SystemClock final : public IClock {
 public:
  // Sets the clock through the back end the platform layer chooses for this process.
  SystemClock();
  // Sets the clock through `backend`, which must outlive the clock.
  explicit SystemClock(IClockBackend& backend);
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  // CLOCK_REALTIME in the system zone; wDayOfWeek 0 = Sunday.
  void GetLocalTime(SYSTEMTIME* st) override;
  using IClock::SetLocalTime;
  // Refuses a record the clock cannot take (IsSettableClockRecord) without calling the
  // back end.
  // Otherwise reads the record in the system zone with the offset in force now where
  // the local time is ambiguous (the hour repeated when daylight time ends) or does
  // not exist (the hour skipped when it starts), and hands the instant with heldAt to
  // the back end. Returns the back end's answer.
  bool SetLocalTime(const SYSTEMTIME* st, std::chrono::nanoseconds heldAt) override;
  // steady_clock since its epoch.
  std::chrono::nanoseconds MonotonicNow() override;

 private:
  std::unique_ptr<IClockBackend> m_owned;
  IClockBackend& m_backend;
};
