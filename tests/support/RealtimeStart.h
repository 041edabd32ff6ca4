// SPDX-License-Identifier: MIT
// A service started the way an init system may start it: from a thread on the lowest
// real-time priority (SCHED_FIFO 1), as systemd's CPUSchedulingPolicy=fifo does.
#pragma once

#include <sched.h>

#include <cerrno>
#include <string>

#include "platform/ErrorText.h"

// Puts the calling thread, and every thread it starts from then on, on SCHED_FIFO 1.
// Allowed for root, with CAP_SYS_NICE or a real-time limit. True when the thread is on
// a real-time policy afterwards; false with *why set when the system refused.
inline bool TakeRealtimeScheduling(std::string* why) {
  const int policy = sched_getscheduler(0);
  if (policy == SCHED_FIFO || policy == SCHED_RR) return true;
  sched_param lowest{};
  lowest.sched_priority = sched_get_priority_min(SCHED_FIFO);
  // Without SCHED_RESET_ON_FORK, threads started later inherit the policy.
  if (sched_setscheduler(0, SCHED_FIFO, &lowest) == 0) return true;
  if (why) *why = ErrorText(errno);
  return false;
}
