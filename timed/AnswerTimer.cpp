// SPDX-License-Identifier: MIT
// A sleep wakes tens of microseconds late and a hand-over to another thread costs as
// much again, so the timer sleeps until shortly before a due instant, spins out the
// rest, and lets the due items go a moment early: their page then goes out at the
// half second rather than after it.
#include "timed/AnswerTimer.h"

#include <sched.h>

#include <chrono>

#include "timed/TimePage.h"

namespace {

constexpr long long kSecondNs = 1'000'000'000;
// The timer sleeps until this long before a due instant and spins the rest...
constexpr long long kSpin = 2'000'000;
// ...up to kReleaseLeadNs before it, when it lets the due items go: enough for a
// resumed connection to reach its handler, which waits out the rest, on an idle machine.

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
  m_thread = std::thread([this] { Loop(); });
}

bool AnswerTimer::Hold(const timespec& due, void* item, const std::function<void()>& suspend) {
  std::lock_guard lock(m_mutex);
  if (m_stopping) return false;
  suspend();
  m_held.push({due, ++m_count, item});
  if (m_held.top().item == item) m_wake.notify_one();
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
    if (ahead > kSpin) {
      m_clock.WaitFor(m_wake, lock, std::chrono::nanoseconds(ahead - kSpin));
      continue;
    }
    // The last stretch: a sleep would wake tens of microseconds late.
    const timespec target = m_held.top().due;
    lock.unlock();
    while (NanosecondsBetween(m_clock.Now(), target) > kReleaseLeadNs && !m_stopping) sched_yield();
    lock.lock();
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
