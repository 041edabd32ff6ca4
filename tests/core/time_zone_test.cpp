// SPDX-License-Identifier: MIT
// The system zone's record: the standard bias, the daylight bias in force, and the
// result code, for zones with and without daylight time.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "platform/TimeZone.h"
#include "support/ScopedTimeZone.h"

namespace {

// What the C library says about now in the zone set by TZ.
tm LocalNow() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return local;
}

int32_t InForceBias(uint32_t id, const TIME_ZONE_INFORMATION& tzi) {
  if (id == TIME_ZONE_ID_STANDARD) return tzi.Bias + tzi.StandardBias;
  if (id == TIME_ZONE_ID_DAYLIGHT) return tzi.Bias + tzi.DaylightBias;
  return tzi.Bias;
}

struct ZoneCase {
  const char* name;
  const char* tz;
  int32_t bias;  // standard time, minutes west of UTC
  bool observesDst;
  int32_t daylightBias;  // added to bias in daylight time
  std::u16string standardName;
  std::u16string daylightName;
};

const ZoneCase kZones[] = {
    {"Utc", "UTC", 0, false, 0, u"UTC", u""},
    {"FixedHalfHourEast", "<+0530>-5:30", -330, false, 0, u"+0530", u""},
    {"PosixRuleNorth", "EST5EDT,M3.2.0,M11.1.0", 300, true, -60, u"EST", u"EDT"},
    {"PosixRuleSouth", "AEST-10AEDT,M10.1.0,M4.1.0/3", -600, true, -60, u"AEST", u"AEDT"},
    // Daylight time all year but the last hour of December 31.
    {"PosixNearlyAlwaysDaylight", "XST5XDT,J1/0,J365/23", 300, true, -60, u"XST", u"XDT"},
    {"Berlin", "Europe/Berlin", -60, true, -60, u"CET", u"CEST"},
    {"StJohnsHalfHourWest", "America/St_Johns", 210, true, -60, u"NST", u"NDT"},
    {"LordHoweHalfHourDaylight", "Australia/Lord_Howe", -630, true, -30, u"+1030", u"+11"},
    // Kept daylight time only in the 1940s and 50s.
    {"TokyoNoDaylightNow", "Asia/Tokyo", -540, false, 0, u"JST", u""},
};

class ZoneTable : public testing::TestWithParam<ZoneCase> {};

TEST_P(ZoneTable, ReportsTheBiasesAndTheSeasonInForce) {
  const ZoneCase& zone = GetParam();
  ScopedTimeZone tz(std::string(zone.tz));
  TIME_ZONE_INFORMATION tzi;
  tzi.Bias = 12345;  // the query must overwrite what it finds
  const uint32_t id = SystemTimeZone().GetTimeZoneInformation(&tzi);
  const tm now = LocalNow();

  uint32_t expected = TIME_ZONE_ID_UNKNOWN;
  if (zone.observesDst) expected = now.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
  EXPECT_EQ(id, expected);
  EXPECT_EQ(tzi.Bias, zone.bias);
  EXPECT_EQ(tzi.StandardBias, 0);
  EXPECT_EQ(tzi.DaylightBias, zone.daylightBias);
  EXPECT_EQ(InForceBias(id, tzi), -now.tm_gmtoff / 60);
  EXPECT_EQ(std::u16string(tzi.StandardName), zone.standardName);
  EXPECT_EQ(std::u16string(tzi.DaylightName), zone.daylightName);
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneTable, testing::ValuesIn(kZones),
                         [](const auto& info) { return std::string(info.param.name); });

// Zones whose values change with the tz database or the date: only the rule that the
// bias in force is the clock's own offset can be held to.
TEST(SystemTimeZone, BiasInForceIsTheLocalOffsetOfNow) {
  const std::optional<std::string> zones[] = {
      std::nullopt,  // TZ unset: /etc/localtime
      "Europe/Dublin",   "Africa/Casablanca", "America/Sao_Paulo",
      "Pacific/Chatham", "Antarctica/Troll",  "no such zone",
  };
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.value_or("(TZ unset)"));
    ScopedTimeZone tz(zone);
    TIME_ZONE_INFORMATION tzi;
    const uint32_t id = SystemTimeZone().GetTimeZoneInformation(&tzi);
    ASSERT_NE(id, TIME_ZONE_ID_INVALID);
    EXPECT_EQ(InForceBias(id, tzi), -LocalNow().tm_gmtoff / 60);
    EXPECT_EQ(tzi.StandardBias, 0);
  }
}

}  // namespace
