// SPDX-License-Identifier: MIT
// The service's place on a busy machine: ahead of ordinary work, so that it neither
// takes in a request late nor sends a page late.
#pragma once

#include <string>

// Puts the calling thread, and with it every thread it starts from then on, on the
// lowest real-time priority (SCHED_FIFO 1), as time servers run. Allowed for root,
// with CAP_SYS_NICE or a real-time limit (systemd's CPUSchedulingPolicy= sets it
// ahead instead). True when the thread is on a real-time policy afterwards (it may
// have been already); false with *why set when the system refused.
bool TakeRealtimeScheduling(std::string* why);
