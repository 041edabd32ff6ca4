// SPDX-License-Identifier: MIT
// The service's threads on ordinary scheduling, and their names.
#include "timed/Scheduling.h"

#include <pthread.h>
#include <sched.h>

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
