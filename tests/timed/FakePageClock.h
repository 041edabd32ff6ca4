// SPDX-License-Identifier: MIT
// A page clock the test drives, so that half seconds come when the test wants them
// rather than every real half second. Running (the default), its time passes as the
// service waits on it: a wait moves it on by the span waited, at once, and each reading
// by a microsecond, so whatever the service waits for is there without a real wait.
// Held, it stands where the test puts it; the service looks at it again each
// millisecond.
#pragma once

#include <chrono>
#include <ctime>
#include <mutex>

#include "timed/PageClock.h"

class FakePageClock final : public PageClock {
 public:
  // 2027-01-15 08:00:00 UTC, a whole second.
  static constexpr timespec kStart{1'800'000'000, 0};

  timespec Now() const override {
    std::lock_guard lock(m_mutex);
    if (m_running) MoveOn(std::chrono::microseconds(1));
    return m_now;
  }

  std::chrono::nanoseconds SleepFor(std::chrono::nanoseconds span) const override {
    std::lock_guard lock(m_mutex);
    if (!m_running) return std::chrono::milliseconds(1);
    MoveOn(span);
    return std::chrono::nanoseconds(0);
  }

  // Stands still at `at` from now on.
  void HoldAt(const timespec& at) {
    std::lock_guard lock(m_mutex);
    m_running = false;
    m_now = at;
  }

  // Goes on from where it stands.
  void Run() {
    std::lock_guard lock(m_mutex);
    m_running = true;
  }

 private:
  void MoveOn(std::chrono::nanoseconds span) const {
    const long long ns = m_now.tv_nsec + span.count();
    m_now.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    m_now.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }

  mutable std::mutex m_mutex;
  mutable timespec m_now = kStart;
  mutable bool m_running = true;
};
