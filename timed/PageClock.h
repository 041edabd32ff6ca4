// SPDX-License-Identifier: MIT
// The clock the service counts its half seconds on, and waits by for them. The service
// runs on CLOCK_REALTIME (PageClock::Real, the one place that reads it for the page);
// a test hands the service a clock of its own making.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

class PageClock {
 public:
  virtual ~PageClock() = default;

  // Now on this clock.
  virtual timespec Now() const = 0;

  // Waits on `wake` under `lock`, at most for `span` of this clock, or less: the
  // caller reads Now() again after it either way.
  virtual void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                       std::chrono::nanoseconds span) const = 0;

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

  // A relative wait: a step of the clock cannot stretch it.
  void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
               std::chrono::nanoseconds span) const override {
    wake.wait_for(lock, span);
  }
};

inline const PageClock& PageClock::Real() {
  static const RealPageClock real;
  return real;
}
