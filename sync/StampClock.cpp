// SPDX-License-Identifier: MIT
// From a UTC stamp to the local time of day: hour, minute and second read from the
// stamp's right-hand end, then shifted by the zone bias on a count of minutes.
//
// White space here is exactly the codes 9 to 13 and 32. Codes 133 (NEL) and 160
// (no-break space) are not white space: a page byte with such a value is an
// ordinary character, so it is neither trimmed nor skipped in front of a number.
#include "sync/StampClock.h"

#include <algorithm>
#include <string_view>

#include "sync/Stamp.h"

namespace {

bool IsSpace(char16_t c) {
  return (c >= 9 && c <= 13) || c == 32;
}

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

// Read as _wtol reads: leading white space, an optional sign, then decimal digits
// up to the first other character. No digits give 0. The texts read here are at
// most two characters long, so the value cannot overflow.
int32_t ValueOf(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  int32_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - u'0');
  }
  return negative ? -value : value;
}

std::u16string_view LastTwo(std::u16string_view text) {
  return text.size() < 2 ? text : text.substr(text.size() - 2);
}

// Everything in front of the last ":", or nothing when there is no ":".
std::u16string_view InFrontOfLastColon(std::u16string_view text) {
  const size_t colon = text.rfind(u':');
  return colon == std::u16string_view::npos ? std::u16string_view() : text.substr(0, colon);
}

// Wrapping, like the 16-bit field it goes into: -5 becomes 65531.
uint16_t Field(int32_t value) {
  return static_cast<uint16_t>(value);
}

// The texts the three fields are read from, each at most two characters.
struct FieldTexts {
  std::u16string_view hour, minute, second;
};

FieldTexts FieldTextsOf(std::u16string_view work) {
  const size_t marker = FindStampMarker(work);
  if (marker != std::u16string_view::npos) work = work.substr(0, marker);

  while (!work.empty() && IsSpace(work.front())) work.remove_prefix(1);
  while (!work.empty() && IsSpace(work.back())) work.remove_suffix(1);

  FieldTexts texts;
  texts.second = LastTwo(work);
  work = InFrontOfLastColon(work);
  texts.minute = LastTwo(work);
  work = InFrontOfLastColon(work);
  // A one-digit hour comes with the blank in front of it; ValueOf skips it.
  texts.hour = LastTwo(work);
  return texts;
}

bool HasDigit(std::u16string_view text) {
  return std::any_of(text.begin(), text.end(), IsDigit);
}

}  // namespace

SYSTEMTIME ParseStampClock(const std::u16string& stamp) {
  const FieldTexts texts = FieldTextsOf(stamp);
  SYSTEMTIME utc;
  utc.wHour = Field(ValueOf(texts.hour));
  utc.wMinute = Field(ValueOf(texts.minute));
  utc.wSecond = Field(ValueOf(texts.second));
  return utc;
}

bool StampHoldsTimeOfDay(const std::u16string& stamp) {
  const FieldTexts texts = FieldTextsOf(stamp);
  return HasDigit(texts.hour) && HasDigit(texts.minute) && HasDigit(texts.second);
}

int32_t CurrentZoneBias(ITimeZone& zone) {
  // Zeroed first: a zone that fails without filling the record gives bias 0. On
  // failure whatever Bias the record holds is used, untested.
  TIME_ZONE_INFORMATION tzi{};
  const uint32_t id = zone.GetTimeZoneInformation(&tzi);
  // Wrapping sums: a record holding nonsense must not be undefined behaviour.
  uint32_t bias = static_cast<uint32_t>(tzi.Bias);
  if (id == TIME_ZONE_ID_STANDARD) bias += static_cast<uint32_t>(tzi.StandardBias);
  if (id == TIME_ZONE_ID_DAYLIGHT) bias += static_cast<uint32_t>(tzi.DaylightBias);
  return static_cast<int32_t>(bias);
}

void UtcToLocalClock(const SYSTEMTIME& utc, SYSTEMTIME* local, ITimeZone& zone) {
  const int32_t bias = CurrentZoneBias(zone);
  // Minutes of the day; a minute field of 60 or more carries into the hour. The
  // fields are at most 65535, so only the bias can push this outside 32 bits,
  // where it wraps.
  int32_t m = static_cast<int32_t>(static_cast<int64_t>(60) * utc.wHour + utc.wMinute -
                                   static_cast<int64_t>(bias));
  // One correction each way: enough for any valid time and zone. Anything still
  // outside the day is handed to the clock as it is, and the clock refuses it.
  if (m < 0) m += 1440;
  if (m >= 1440) m -= 1440;
  const int32_t hour = m / 60;
  local->wHour = Field(hour);
  local->wMinute = Field(m - 60 * hour);
  local->wSecond = utc.wSecond;
}
