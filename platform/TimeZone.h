// SPDX-License-Identifier: MIT
// The device's time zone, as the zone query reports it.
#pragma once

#include <cstdint>

#include "platform/SystemTime.h"

class ITimeZone {
 public:
  virtual ~ITimeZone() = default;
  // Fills *tzi and returns TIME_ZONE_ID_STANDARD or TIME_ZONE_ID_DAYLIGHT for the
  // bias in force now, TIME_ZONE_ID_UNKNOWN for a zone without daylight time, or
  // TIME_ZONE_ID_INVALID on failure.
  virtual uint32_t GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi) = 0;
};

// The system's zone (TZ, else /etc/localtime), read afresh on every query.
class SystemTimeZone final : public ITimeZone {
 public:
  uint32_t GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi) override;
};
