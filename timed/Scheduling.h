// SPDX-License-Identifier: MIT
// The service's place on a busy machine: its timer, which lets each answer go at its
// half second, ahead of ordinary work; everything else beside ordinary work, so that
// a crowd of clients never starves the machine's other programs.
#pragma once

#include <string>

// Puts the calling thread, and with it every thread it starts from then on, on the
// lowest real-time priority (SCHED_FIFO 1), as time servers run. Allowed for root,
// with CAP_SYS_NICE or a real-time limit (systemd's CPUSchedulingPolicy= sets it
// ahead instead). True when the thread is on a real-time policy afterwards (it may
// have been already); false with *why set when the system refused.
bool TakeRealtimeScheduling(std::string* why);

// Puts the calling thread, and the threads it starts from then on, on ordinary
// scheduling (allowed always, RestrictRealtime= too). A thread once left real time
// may not be let back: call it once the one real-time thread has started.
void LeaveRealtimeScheduling();

// Names the calling thread for ps, top and the tests that look at a thread's policy by
// its role (at most 15 characters).
void NameThread(const char* name);
