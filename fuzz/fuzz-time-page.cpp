// SPDX-License-Identifier: MIT
// Page bytes through the stamp's cut, its parse and the local time of day it gives.
// The first 13 bytes pick the zone (bias, standard and daylight bias, which one is in
// force); the rest is the body the fetch read, at most 1024 bytes as the fetch reads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/FakeTimeZone.h"
#include "sync/Stamp.h"
#include "sync/StampClock.h"

namespace {

constexpr size_t kZoneBytes = 13;
constexpr size_t kPageLimit = 1024;

int32_t TakeInt32(const uint8_t* data) {
  uint32_t value = 0;
  std::memcpy(&value, data, sizeof value);
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kZoneBytes) return 0;
  FakeTimeZone zone(TakeInt32(data));
  zone.record.StandardBias = TakeInt32(data + 4);
  zone.record.DaylightBias = TakeInt32(data + 8);
  const uint32_t results[] = {TIME_ZONE_ID_UNKNOWN, TIME_ZONE_ID_STANDARD, TIME_ZONE_ID_DAYLIGHT,
                              TIME_ZONE_ID_INVALID};
  zone.result = results[data[12] % 4];
  data += kZoneBytes;
  size -= kZoneBytes;

  std::string_view body(reinterpret_cast<const char*>(data), size < kPageLimit ? size : kPageLimit);
  const StampResult stamp = ExtractStamp(PageTextFromBytes(body));
  if (!stamp.found) return 0;
  const SYSTEMTIME utc = ParseStampClock(stamp.stamp);
  SYSTEMTIME local{2026, 12, 2, 22, 7, 30, 15, 250};
  const SYSTEMTIME before = local;
  UtcToLocalClock(utc, &local, zone);
  // Only the time of day moves; the seconds are the stamp's.
  if (local.wYear != before.wYear || local.wMonth != before.wMonth ||
      local.wDayOfWeek != before.wDayOfWeek || local.wDay != before.wDay ||
      local.wMilliseconds != before.wMilliseconds || local.wSecond != utc.wSecond) {
    __builtin_trap();
  }
  return 0;
}
