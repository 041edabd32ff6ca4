// SPDX-License-Identifier: MIT
// A time zone for tests: hands out a given record and result code.
#pragma once

#include <cstdint>

#include "platform/SystemTime.h"
#include "platform/TimeZone.h"

class FakeTimeZone final : public ITimeZone {
 public:
  FakeTimeZone() = default;
  // A zone without daylight time, `bias` minutes west of Universal Time.
  explicit FakeTimeZone(int32_t bias, uint32_t result = TIME_ZONE_ID_UNKNOWN) : result(result) {
    record.Bias = bias;
  }

  TIME_ZONE_INFORMATION record{};
  uint32_t result = TIME_ZONE_ID_UNKNOWN;
  // False: the query leaves the caller's record as it found it (a failing zone).
  bool fillsRecord = true;
  int calls = 0;

  uint32_t GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi) override {
    ++calls;
    if (fillsRecord) *tzi = record;
    return result;
  }
};
