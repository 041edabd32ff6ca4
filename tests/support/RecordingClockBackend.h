// SPDX-License-Identifier: MIT
// A clock back end that sets nothing: it records each change it is handed, worked
// out at the call as a back end works it out, so a test can measure how far off the
// clock would have been set.
#pragma once

#include <chrono>
#include <vector>

#include "platform/ClockBackend.h"

class RecordingClockBackend final : public IClockBackend {
 public:
  struct Call {
    RealtimeInstant target;           // as handed in
    std::chrono::nanoseconds heldAt;  // as handed in
    RealtimeChange change;            // the change that would have been made
    // How far ahead of the true time (CLOCK_REALTIME) the clock would be set:
    // the shift from the clock's own reading.
    std::chrono::microseconds Error() const {
      return std::chrono::microseconds(change.ShiftMicroseconds());
    }
  };

  std::vector<Call> calls;
  bool answer = true;

  bool SetRealtime(RealtimeInstant target, std::chrono::nanoseconds heldAt) override {
    calls.push_back({target, heldAt, PlanRealtimeChange(target, heldAt)});
    return answer;
  }
};
