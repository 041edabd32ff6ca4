// SPDX-License-Identifier: MIT
// Sets the real-time clock directly; needs CAP_SYS_TIME.
#pragma once

#include <ctime>

#include "platform/ClockBackend.h"

struct timex;

// The kernel's two ways to change the real-time clock. Each returns 0, or the errno
// value of the refusal.
class IRealtimeCalls {
 public:
  virtual ~IRealtimeCalls() = default;
  // clock_settime(CLOCK_REALTIME): the clock reads `to` from the call on.
  virtual int SetTo(const timespec& to) = 0;
  // clock_adjtime(CLOCK_REALTIME) with ADJ_SETOFFSET: the clock moves by `by` from
  // its own reading in the call (by.tv_nsec 0..999'999'999, tv_sec may be negative).
  virtual int ShiftBy(const timespec& by) = 0;
};

// The C library's functions the kernel's calls are made through, in their own
// signatures: -1 with errno set on a refusal; clock_adjtime returns the clock's
// state (0 or more) when it took the change.
struct RealtimeSyscalls {
  int (*clockSettime)(clockid_t clock, const timespec* to);
  int (*clockAdjtime)(clockid_t clock, timex* change);
};

// The kernel's calls, made through `syscalls`.
class SyscallRealtimeCalls final : public IRealtimeCalls {
 public:
  explicit SyscallRealtimeCalls(RealtimeSyscalls syscalls);
  int SetTo(const timespec& to) override;
  int ShiftBy(const timespec& by) override;

 private:
  RealtimeSyscalls m_syscalls;
};

// The kernel's calls themselves: through the C library's clock_settime and
// clock_adjtime.
IRealtimeCalls& KernelRealtimeCalls();

class PosixClockBackend final : public IClockBackend {
 public:
  // Changes the clock by an offset through `calls`, which must outlive the back end.
  explicit PosixClockBackend(ClockChangeForm form = ClockChangeForm::Offset,
                             IRealtimeCalls& calls = KernelRealtimeCalls());
  // The kernel's refusal is reported on standard error.
  bool SetRealtime(RealtimeInstant target, std::chrono::nanoseconds heldAt) override;

 private:
  ClockChangeForm m_form;
  IRealtimeCalls& m_calls;
};
