// SPDX-License-Identifier: MIT
// Holds answers until the instant they fall due, and lets each go a fraction of a
// millisecond ahead of it, on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "timed/PageClock.h"

class AnswerTimer {
 public:
  // release is called on the timer's thread, outside its lock, once for each item held,
  // at most kReleaseLeadNs before the item's due instant on `clock` (or at Stop; or by
  // Hold itself, when Stop came between its suspend and its hold). The clock outlives
  // the timer.
  explicit AnswerTimer(std::function<void(void* item)> release,
                       const PageClock& clock = PageClock::Real());
  ~AnswerTimer();
  AnswerTimer(const AnswerTimer&) = delete;
  AnswerTimer& operator=(const AnswerTimer&) = delete;

  // Enough for the timer's own wake and a resumed connection to reach its handler,
  // which waits out the rest, on an idle machine.
  static constexpr long long kReleaseLeadNs = 200'000;

  void Start();

  // Holds item until due (on the timer's clock). suspend runs first, outside the timer's
  // lock (the threads that hold a crowd at once would queue for it); should Stop come
  // between it and the hold, item is released at once instead. False, with nothing run,
  // once stopping.
  bool Hold(const timespec& due, void* item, const std::function<void()>& suspend);

  // Items held now.
  size_t HeldCount() const;

  // Lets every held item go at once and ends the thread. Idempotent.
  void Stop();

 private:
  struct Held {
    timespec due;
    unsigned long long order;  // when it was held: of one due instant, the longest held goes first
    void* item;
  };
  struct DueLater {
    bool operator()(const Held& a, const Held& b) const;
  };

  void Loop();
  void Release(std::unique_lock<std::mutex>& lock, std::vector<Held>& due);

  const std::function<void(void*)> m_release;
  const PageClock& m_clock;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::priority_queue<Held, std::vector<Held>, DueLater> m_held;
  unsigned long long m_count = 0;
  std::atomic<bool> m_stopping = false;  // set under m_mutex, so nothing is held after it
  std::thread m_thread;
};
