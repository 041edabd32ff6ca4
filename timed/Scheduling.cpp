// SPDX-License-Identifier: MIT
// Real-time scheduling for the service's timer. The lowest real-time priority is
// enough: ordinary work never delays a thread on it, and it never delays the kernel's
// own real-time threads.
#include "timed/Scheduling.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>

#include "platform/ErrorText.h"

bool TakeRealtimeScheduling(std::string* why) {
  const int policy = sched_getscheduler(0);
  if (policy == SCHED_FIFO || policy == SCHED_RR) return true;
  sched_param lowest{};
  lowest.sched_priority = sched_get_priority_min(SCHED_FIFO);
  // Without SCHED_RESET_ON_FORK, threads started later inherit the policy.
  if (sched_setscheduler(0, SCHED_FIFO, &lowest) == 0) return true;
  if (why) *why = ErrorText(errno);
  return false;
}

void LeaveRealtimeScheduling() {
  const int policy = sched_getscheduler(0);
  if (policy != SCHED_FIFO && policy != SCHED_RR) return;
  const sched_param ordinary{};
  // Linux schedules threads one by one: this thread alone, not the process.
  sched_setscheduler(0, SCHED_OTHER, &ordinary);
}

void NameThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}
