// SPDX-License-Identifier: MIT
// The system's zone as the zone record describes it: the standard bias, and the
// daylight bias when daylight time is in force now. Read afresh on every query, so
// a change of TZ or of /etc/localtime shows at the next one.
#include "platform/TimeZone.h"

#include <cstdint>
#include <ctime>
#include <iterator>

namespace {

// Probes for the other season reach a year either way; two weeks apart they meet
// any daylight period a zone keeps.
constexpr time_t kProbeStep = time_t{14} * 86400;
constexpr int kProbes = 27;

void CopyName(const char* from, char16_t (&to)[32]) {
  if (from == nullptr) return;
  for (size_t i = 0; i + 1 < std::size(to) && from[i] != '\0'; ++i) {
    to[i] = static_cast<unsigned char>(from[i]);
  }
}

// The nearest local time, before or after `now`, whose daylight flag is `wantDst`.
bool FindSeason(time_t now, bool wantDst, tm* found) {
  for (int i = 1; i <= kProbes; ++i) {
    for (const time_t at : {now + i * kProbeStep, now - i * kProbeStep}) {
      if (localtime_r(&at, found) != nullptr && (found->tm_isdst > 0) == wantDst) return true;
    }
  }
  return false;
}

// Minutes west of Universal Time for an offset in seconds east of it.
int32_t BiasOf(long gmtoffSeconds) {
  return static_cast<int32_t>(-gmtoffSeconds / 60);
}

}  // namespace

uint32_t SystemTimeZone::GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi) {
  *tzi = TIME_ZONE_INFORMATION{};
  tzset();
  const time_t now = time(nullptr);
  tm local{};
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) {
    return TIME_ZONE_ID_INVALID;
  }
  const int32_t inForce = BiasOf(local.tm_gmtoff);

  if (local.tm_isdst > 0) {
    tm standard{};
    if (FindSeason(now, false, &standard)) {
      tzi->Bias = BiasOf(standard.tm_gmtoff);
      CopyName(standard.tm_zone, tzi->StandardName);
    } else {
      // A zone in daylight time all year round: the library's own standard offset.
      tzi->Bias = static_cast<int32_t>(timezone / 60);
      CopyName(tzname[0], tzi->StandardName);
    }
    tzi->DaylightBias = inForce - tzi->Bias;
    CopyName(local.tm_zone, tzi->DaylightName);
    return TIME_ZONE_ID_DAYLIGHT;
  }

  tzi->Bias = inForce;
  CopyName(local.tm_zone, tzi->StandardName);
  tm summer{};
  if (FindSeason(now, true, &summer)) {
    tzi->DaylightBias = BiasOf(summer.tm_gmtoff) - tzi->Bias;
    CopyName(summer.tm_zone, tzi->DaylightName);
    return TIME_ZONE_ID_STANDARD;
  }
  if (::daylight != 0) {
    // The rule has daylight time, too brief or too far off for the probes to meet.
    CopyName(tzname[1], tzi->DaylightName);
    return TIME_ZONE_ID_STANDARD;
  }
  return TIME_ZONE_ID_UNKNOWN;
}
