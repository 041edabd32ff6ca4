// SPDX-License-Identifier: MIT
// The clock the service counts its half seconds on, and waits by for them. The service
// runs on CLOCK_REALTIME (PageClock::Real, the one place that reads it for the page);
// a test hands the service a clock of its own making.
#pragma once

#include <chrono>
#include <ctime>

class PageClock {
 public:
  virtual ~PageClock() = default;

  // Now on this clock.
  virtual timespec Now() const = 0;

  // How long a thread that waits for `span` of this clock is to sleep (at most: it
  // may be woken sooner by other work, and reads Now() again after it either way).
  virtual std::chrono::nanoseconds SleepFor(std::chrono::nanoseconds span) const = 0;

  // CLOCK_REALTIME, for the life of the process.
  static const PageClock& Real();
};

class RealPageClock final : public PageClock {
 public:
  timespec Now() const override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }

  // A relative sleep: a step of the clock cannot stretch it.
  std::chrono::nanoseconds SleepFor(std::chrono::nanoseconds span) const override { return span; }
};

inline const PageClock& PageClock::Real() {
  static const RealPageClock real;
  return real;
}
