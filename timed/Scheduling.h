// SPDX-License-Identifier: MIT
// The service's place on a busy machine: beside ordinary work, whatever it was started
// on, so that a crowd of clients never starves the machine's other programs.
#pragma once

// Puts the calling thread, and the threads it starts from then on, on ordinary
// scheduling (allowed always, RestrictRealtime= too). A thread once left real time
// may not be let back.
void LeaveRealtimeScheduling();

// Names the calling thread for ps, top and the tests that look at a thread's policy by
// its role (at most 15 characters).
void NameThread(const char* name);
