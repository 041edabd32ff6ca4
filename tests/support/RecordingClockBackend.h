// A clock back end that sets nothing: it records each instant it is handed and the
// true time (CLOCK_REALTIME) at that moment, so a test can measure how far off the
// clock would have been set.
#pragma once

#include <chrono>
#include <vector>

#include "platform/ClockBackend.h"

class RecordingClockBackend final : public IClockBackend {
 public:
  struct Call {
    RealtimeInstant target;    // what the clock would have been set to
    RealtimeInstant trueTime;  // the real time at the call
    // Positive when the clock would be set ahead of the true time.
    std::chrono::microseconds Error() const { return target - trueTime; }
  };

  std::vector<Call> calls;
  bool answer = true;

  bool SetRealtime(RealtimeInstant target) override {
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    calls.push_back({target, now});
    return answer;
  }
};
