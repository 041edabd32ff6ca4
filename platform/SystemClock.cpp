// SPDX-License-Identifier: MIT
// Reads the real-time clock as a local clock record, and turns a local clock record
// into the instant of Universal Time the back end sets.
#include "platform/SystemClock.h"

#include <chrono>
#include <ctime>
#include <optional>

namespace {

tm LocalFields(const SYSTEMTIME& st, int isdst) {
  tm fields{};
  fields.tm_year = st.wYear - 1900;
  fields.tm_mon = st.wMonth - 1;
  fields.tm_mday = st.wDay;
  fields.tm_hour = st.wHour;
  fields.tm_min = st.wMinute;
  fields.tm_sec = st.wSecond;
  fields.tm_isdst = isdst;
  fields.tm_wday = -1;  // mktime sets it on success only
  return fields;
}

// Whether the instant reads as the record's date and time of day in the zone.
bool ReadsAs(time_t instant, const SYSTEMTIME& st) {
  tm local{};
  return localtime_r(&instant, &local) != nullptr && local.tm_year == st.wYear - 1900 &&
         local.tm_mon == st.wMonth - 1 && local.tm_mday == st.wDay && local.tm_hour == st.wHour &&
         local.tm_min == st.wMinute && local.tm_sec == st.wSecond;
}

// The local record as seconds of Universal Time. The record was made with the bias
// in force now, so where the zone's rule leaves a choice, the offset in force now
// gives back the instant meant: for a repeated hour it picks that offset's pass,
// and a skipped hour is read with it too (so it lands the gap's length away).
// mktime with tm_isdst = -1 would pick a pass that depends on earlier calls.
std::optional<time_t> LocalToUtcSeconds(const SYSTEMTIME& st) {
  tzset();
  const time_t now = time(nullptr);
  tm nowLocal{};
  const int nowDst = localtime_r(&now, &nowLocal) != nullptr && nowLocal.tm_isdst > 0 ? 1 : 0;
  std::optional<time_t> withNowOffset;
  for (const int isdst : {nowDst, 1 - nowDst}) {
    tm fields = LocalFields(st, isdst);
    const time_t instant = mktime(&fields);
    if (fields.tm_wday == -1) continue;
    if (ReadsAs(instant, st)) return instant;
    if (isdst == nowDst) withNowOffset = instant;
  }
  return withNowOffset;
}

}  // namespace

SystemClock::SystemClock() : m_owned(MakeClockBackend()), m_backend(*m_owned) {}

SystemClock::SystemClock(IClockBackend& backend) : m_backend(backend) {}

SystemClock::~SystemClock() = default;

void SystemClock::GetLocalTime(SYSTEMTIME* st) {
  *st = SYSTEMTIME{};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tzset();
  tm local{};
  if (localtime_r(&now.tv_sec, &local) == nullptr) return;
  st->wYear = static_cast<uint16_t>(local.tm_year + 1900);
  st->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
  st->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
  st->wDay = static_cast<uint16_t>(local.tm_mday);
  st->wHour = static_cast<uint16_t>(local.tm_hour);
  st->wMinute = static_cast<uint16_t>(local.tm_min);
  st->wSecond = static_cast<uint16_t>(local.tm_sec);
  st->wMilliseconds = static_cast<uint16_t>(now.tv_nsec / 1'000'000);
}

bool SystemClock::SetLocalTime(const SYSTEMTIME* st, std::chrono::nanoseconds heldAt) {
  if (!IsSettableClockRecord(*st)) return false;
  const std::optional<time_t> seconds = LocalToUtcSeconds(*st);
  if (!seconds) return false;
  using namespace std::chrono;
  const RealtimeInstant target =
      RealtimeInstant(std::chrono::seconds(*seconds)) + milliseconds(st->wMilliseconds);
  // The zone work above takes tens of microseconds; heldAt lets the back end add them.
  return m_backend.SetRealtime(target, heldAt);
}

std::chrono::nanoseconds SystemClock::MonotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}
