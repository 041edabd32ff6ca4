// SPDX-License-Identifier: MIT
// Sets the real-time clock through systemd-timedated on the system bus, for a
// process that may not set it itself; polkit decides and may ask the user.
#pragma once

#include <chrono>

#include "platform/ClockBackend.h"

class TimedatedClockBackend final : public IClockBackend {
 public:
  // Long enough for a person to answer the authorization dialog.
  static constexpr std::chrono::seconds kCallTimeout{120};

  explicit TimedatedClockBackend(ClockChangeForm form = ClockChangeForm::Offset);

  // Calls org.freedesktop.timedate1.SetTime (interactive) with the change as an
  // offset from the clock's reading just before the call (relative), or as the
  // instant to read (absolute), in microseconds rounded to the nearest. Any refusal,
  // or no bus or no service, gives false and one line on standard error naming the
  // D-Bus error.
  bool SetRealtime(RealtimeInstant target, std::chrono::nanoseconds heldAt) override;

 private:
  ClockChangeForm m_form;
};
