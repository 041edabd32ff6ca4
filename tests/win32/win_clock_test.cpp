// SPDX-License-Identifier: MIT
// The clock and the zone of Windows (Wine's, which follows the machine's): what they read,
// and what setting the clock gives. Wine applies no change of the clock: one within half
// a second succeeds without effect, any other fails; the test command runs without the
// capability to set the clock besides.
#include "platform/win32/WinClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/win32/WinTimeZone.h"
#include "sync/StampClock.h"

namespace {

using namespace std::chrono;

// Milliseconds since 1970 of a local record read as if it were Universal Time.
int64_t AsUtcMilliseconds(const SYSTEMTIME& st) {
  const sys_days day = year_month_day{year{st.wYear}, month{st.wMonth}, std::chrono::day{st.wDay}};
  return duration_cast<milliseconds>(day.time_since_epoch()).count() +
         ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * int64_t{1000} + st.wMilliseconds;
}

// Whether this process may set the machine's clock (Wine runs on Linux: its /proc).
bool MaySetTheMachineClock() {
  std::ifstream status("Z:\\proc\\self\\status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 25) & 1;
  }
  return true;  // unknown: assume the worst
}

TEST(WinClockTest, LocalTimeIsUniversalTimeLessTheZoneBias) {
  WinClock clock;
  WinTimeZone zone;
  SYSTEMTIME local;
  clock.GetLocalTime(&local);
  const int64_t utc = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t bias = CurrentZoneBias(zone);
  EXPECT_NEAR(AsUtcMilliseconds(local) + bias * 60'000, utc, 2000);
  EXPECT_TRUE(IsSettableClockRecord(local));
  EXPECT_EQ(
      local.wDayOfWeek,
      weekday(sys_days(year_month_day{year{local.wYear}, month{local.wMonth}, day{local.wDay}}))
          .c_encoding());
}

TEST(WinClockTest, SettingTheClock) {
  if (MaySetTheMachineClock()) GTEST_SKIP() << "run without CAP_SYS_TIME";
  WinClock clock;
  SYSTEMTIME now;
  clock.GetLocalTime(&now);
  EXPECT_TRUE(clock.SetLocalTime(&now)) << "within half a second: taken, and not applied";

  SYSTEMTIME hourOff = now;
  hourOff.wHour = static_cast<uint16_t>((now.wHour + 1) % 24);
  EXPECT_FALSE(clock.SetLocalTime(&hourOff)) << "refused: no right to change the time";

  SYSTEMTIME outOfRange = now;
  outOfRange.wMinute = 60;
  EXPECT_FALSE(clock.SetLocalTime(&outOfRange));
}

}  // namespace
