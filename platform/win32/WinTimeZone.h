// SPDX-License-Identifier: MIT
// The device's time zone on Windows: GetTimeZoneInformation, asked afresh each time.
#pragma once

#include <cstdint>

#include "platform/TimeZone.h"

class WinTimeZone final : public ITimeZone {
 public:
  uint32_t GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi) override;
};
