// SPDX-License-Identifier: MIT
// A sleep wakes some microseconds late and a hand-over to another thread costs as much
// again, so the timer lets the due items go a moment early: their page then goes out
// at the half second rather than after it. It sleeps to that moment, with no slack, and
// never spins: it may be the service's one real-time thread, and a spin at real-time
// priority starves every ordinary thread on its CPU.
#include "timed/AnswerTimer.h"

#include <sys/prctl.h>

#include <chrono>

#include "timed/Scheduling.h"
#include "timed/TimePage.h"

namespace {

constexpr long long kSecondNs = 1'000'000'000;

}  // namespace

bool AnswerTimer::DueLater::operator()(const Held& a, const Held& b) const {
  const long long later = NanosecondsBetween(b.due, a.due);
  return later > 0 || (later == 0 && a.order > b.order);
}

AnswerTimer::AnswerTimer(std::function<void(void* item)> release, const PageClock& clock)
    : m_release(std::move(release)), m_clock(clock) {}

AnswerTimer::~AnswerTimer() {
  Stop();
}

void AnswerTimer::Start() {
  if (m_thread.joinable()) return;
  m_stopping = false;
  m_thread = std::thread([this] {
    // The kernel's default slack of 50 us on an ordinary thread's sleep would eat the lead.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    NameThread("timed-timer");
    Loop();
  });
}

bool AnswerTimer::Hold(const timespec& due, void* item, const std::function<void()>& suspend) {
  if (m_stopping) return false;
  // Before the hold, so that the release, whenever it comes, comes after it.
  suspend();
  {
    std::lock_guard lock(m_mutex);
    if (!m_stopping) {
      m_held.push({due, ++m_count, item});
      if (m_held.top().item == item) m_wake.notify_one();
      return true;
    }
  }
  // Stop's last release has been or is being made: nothing may stay held.
  m_release(item);
  return true;
}

size_t AnswerTimer::HeldCount() const {
  std::lock_guard lock(m_mutex);
  return m_held.size();
}

void AnswerTimer::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void AnswerTimer::Loop() {
  std::vector<Held> due;
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    if (m_held.empty()) {
      m_wake.wait(lock);
      continue;
    }
    const timespec now = m_clock.Now();
    long long ahead = 0;
    while (!m_held.empty()) {
      ahead = NanosecondsBetween(now, m_held.top().due) - kReleaseLeadNs;
      // Due, or so far ahead that the clock was set back: the handler decides anew.
      if (ahead > 0 && ahead <= kSecondNs) break;
      due.push_back(m_held.top());
      m_held.pop();
    }
    if (!due.empty()) {
      Release(lock, due);
      continue;
    }
    m_clock.WaitFor(m_wake, lock, std::chrono::nanoseconds(ahead));
  }
  // Stopping: nothing may stay held.
  while (!m_held.empty()) {
    due.push_back(m_held.top());
    m_held.pop();
  }
  Release(lock, due);
}

void AnswerTimer::Release(std::unique_lock<std::mutex>& lock, std::vector<Held>& due) {
  lock.unlock();
  for (Held& one : due) m_release(one.item);
  due.clear();
  lock.lock();
}
