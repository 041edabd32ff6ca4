// Sets the real-time clock directly; needs CAP_SYS_TIME.
#pragma once

#include "platform/ClockBackend.h"

class PosixClockBackend final : public IClockBackend {
 public:
  // clock_settime(CLOCK_REALTIME); the kernel's refusal is reported on standard error.
  bool SetRealtime(RealtimeInstant target) override;
};
