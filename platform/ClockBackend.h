// SPDX-License-Identifier: MIT
// Setting the system's real-time clock, the one privileged act of the program,
// and the choice of who carries it out.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>

// An instant of Universal Time: microseconds since 1970-01-01 00:00:00 UTC,
// negative before it. Wide enough for every year a clock record can hold.
using RealtimeInstant = std::chrono::sys_time<std::chrono::microseconds>;

class IClockBackend {
 public:
  virtual ~IClockBackend() = default;
  // Moves the real-time clock so that it reads what `target` has become by the moment
  // of the change: `target` is the time it should have read at the monotonic instant
  // `heldAt` (steady_clock since its epoch, in nanoseconds), and the time since then
  // is added. Returns false, the clock left as it was, when the change is refused;
  // the reason is then one line on standard error.
  virtual bool SetRealtime(RealtimeInstant target, std::chrono::nanoseconds heldAt) = 0;
};

// How a back end hands a change to the clock. An offset is applied by the clock to
// its own reading when it takes the request, so whatever delays the request (a bus,
// an authorization check) cannot make the clock late; an instant is read as it
// stands when the clock takes it.
enum class ClockChangeForm { Offset, Instant };

// A change worked out from both clocks, read back to back just before it is made.
struct RealtimeChange {
  timespec now{};    // the real-time clock's reading
  timespec shift{};  // from there to the target: tv_sec may be negative, tv_nsec 0..999'999'999
  // now + shift, the instant the clock should read at once.
  timespec Target() const;
  // The shift to the nearest microsecond.
  int64_t ShiftMicroseconds() const;
  // The target to the nearest microsecond since 1970.
  int64_t TargetMicroseconds() const;
};

// The change that makes the real-time clock read `target` as of the monotonic
// instant `heldAt` (see IClockBackend::SetRealtime). Exact to the nanosecond over
// every year a clock record can hold.
RealtimeChange PlanRealtimeChange(RealtimeInstant target, std::chrono::nanoseconds heldAt);

enum class ClockBackendKind {
  Posix,      // the kernel's calls: the process may set the clock itself
  Timedated,  // ask systemd-timedated over the system bus (polkit decides)
};

// The back end for a process that has (or lacks) CAP_SYS_TIME in its effective set.
ClockBackendKind ChooseClockBackend(bool hasSetTimeCapability);

// Whether the text of /proc/<pid>/status grants CAP_SYS_TIME in its CapEff line;
// false when that line is missing or unreadable.
bool StatusGrantsSetTime(std::string_view procStatus);

// Whether this process has CAP_SYS_TIME in its effective set now.
bool ProcessHasSetTimeCapability();

// The back end this process sets the clock through.
std::unique_ptr<IClockBackend> MakeClockBackend();
