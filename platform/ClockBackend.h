// Setting the system's real-time clock, the one privileged act of the program,
// and the choice of who carries it out.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

// An instant of Universal Time: microseconds since 1970-01-01 00:00:00 UTC,
// negative before it. Wide enough for every year a clock record can hold.
using RealtimeInstant = std::chrono::sys_time<std::chrono::microseconds>;

class IClockBackend {
 public:
  virtual ~IClockBackend() = default;
  // Moves the real-time clock so that it reads `target` at the moment of the change.
  // Returns false, the clock left as it was, when the change is refused; the reason
  // is then one line on standard error.
  virtual bool SetRealtime(RealtimeInstant target) = 0;
};

enum class ClockBackendKind {
  Posix,      // clock_settime: the process may set the clock itself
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
