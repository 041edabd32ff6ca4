// SPDX-License-Identifier: MIT
#include "platform/win32/WinClock.h"

#include <cstdint>
#include <cstdio>

#include "platform/win32/ClockFieldsRecord.h"
#include "platform/win32/WinApi.h"

// Reads and sets the Windows local clock through the win32 wrappers. Setting adds the steady-clock
// time elapsed since heldAt, so that must come from MonotonicNow. The nanoseconds are divided by
// 100 for the wrapper: 250 ms becomes 2,500,000 units.
void WinClock::GetLocalTime(SYSTEMTIME* st) {
  *st = RecordOf(win32::LocalTimeNow());
}

bool WinClock::SetLocalTime(const SYSTEMTIME* st, std::chrono::nanoseconds heldAt) {
  if (!IsSettableClockRecord(*st)) return false;
  const std::chrono::nanoseconds since = MonotonicNow() - heldAt;
  const uint32_t error = win32::SetLocalTime(FieldsOf(*st), since.count() / 100);
  if (error == 0) return true;
  std::fprintf(stderr, "horvane: the system refused to set the clock (error %lu)\n",
               static_cast<unsigned long>(error));
  return false;
}

std::chrono::nanoseconds WinClock::MonotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}
