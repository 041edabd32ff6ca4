// SPDX-License-Identifier: MIT
#include "platform/win32/WinTimeZone.h"

#include <algorithm>
#include <iterator>

#include "platform/win32/ClockFieldsRecord.h"
#include "platform/win32/WinApi.h"

// Asks the system into a local record, then clears the caller's structure and fills it from that
// record whatever the result code, so tzi must not be null.
uint32_t WinTimeZone::GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi) {
  win32::ZoneRecord zone;
  const uint32_t result = win32::GetTimeZoneInformation(&zone);
  *tzi = TIME_ZONE_INFORMATION{};
  tzi->Bias = zone.bias;
  tzi->StandardBias = zone.standardBias;
  tzi->DaylightBias = zone.daylightBias;
  tzi->StandardDate = RecordOf(zone.standardDate);
  tzi->DaylightDate = RecordOf(zone.daylightDate);
  // Copies the whole array without stopping at a terminator, so the destination must be at least
  // as long.
  std::copy(std::begin(zone.standardName), std::end(zone.standardName), tzi->StandardName);
  std::copy(std::begin(zone.daylightName), std::end(zone.daylightName), tzi->DaylightName);
  return result;
}
