// SPDX-License-Identifier: MIT
// From a UTC stamp to the local time of day to set.
#pragma once

#include <cstdint>
#include <string>

#include "platform/SystemTime.h"
#include "platform/TimeZone.h"

// Hour, minute and second read from the stamp's right-hand end; all other fields 0.
// Never fails: a field that cannot be read is 0.
SYSTEMTIME ParseStampClock(const std::u16string& stamp);

// Whether each of the three texts ParseStampClock reads its fields from holds a
// decimal digit somewhere. A stamp that fails this holds no time of day ("12:34",
// " UTC"), and its zeros must never reach the clock. "1:2:3" passes: its texts
// ":2" and ":3" hold digits, though they read as 0.
bool StampHoldsTimeOfDay(const std::u16string& stamp);

// The zone bias in force now, in minutes (local = UTC - bias).
int32_t CurrentZoneBias(ITimeZone& zone);

// Overwrites wHour, wMinute and wSecond of *local with the UTC time of day of utc
// shifted by the zone bias; every other field of *local is kept.
void UtcToLocalClock(const SYSTEMTIME& utc, SYSTEMTIME* local, ITimeZone& zone);
