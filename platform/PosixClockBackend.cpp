// SPDX-License-Identifier: MIT
// Sets the real-time clock with the kernel's own calls. The change goes as an offset
// by default: the kernel adds it to its reading at the instant it takes the call, so
// nothing between working the change out and making it is lost.
#include "platform/PosixClockBackend.h"

#include <sys/timex.h>

#include <cerrno>
#include <cstdio>

#include "platform/ErrorText.h"

SyscallRealtimeCalls::SyscallRealtimeCalls(RealtimeSyscalls syscalls) : m_syscalls(syscalls) {}

int SyscallRealtimeCalls::SetTo(const timespec& to) {
  return m_syscalls.clockSettime(CLOCK_REALTIME, &to) == 0 ? 0 : errno;
}

int SyscallRealtimeCalls::ShiftBy(const timespec& by) {
  timex change{};
  change.modes = ADJ_SETOFFSET | ADJ_NANO;
  change.time.tv_sec = by.tv_sec;
  change.time.tv_usec = by.tv_nsec;  // nanoseconds under ADJ_NANO
  return m_syscalls.clockAdjtime(CLOCK_REALTIME, &change) >= 0 ? 0 : errno;
}

IRealtimeCalls& KernelRealtimeCalls() {
  static SyscallRealtimeCalls calls({clock_settime, clock_adjtime});
  return calls;
}

PosixClockBackend::PosixClockBackend(ClockChangeForm form, IRealtimeCalls& calls)
    : m_form(form), m_calls(calls) {}

bool PosixClockBackend::SetRealtime(RealtimeInstant target, std::chrono::nanoseconds heldAt) {
  const RealtimeChange change = PlanRealtimeChange(target, heldAt);
  const bool offset = m_form == ClockChangeForm::Offset;
  const int error = offset ? m_calls.ShiftBy(change.shift) : m_calls.SetTo(change.Target());
  if (error == 0) return true;
  std::fprintf(stderr, "horvane: the clock was not set: %s: %s\n",
               offset ? "clock_adjtime" : "clock_settime", ErrorText(error).c_str());
  return false;
}
