// SPDX-License-Identifier: MIT
// Reading hour, minute and second out of a stamp and shifting them into local time.
#include "sync/StampClock.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/FakeClock.h"
#include "support/FakeTimeZone.h"

namespace {

// A wrapped negative field: -5 stored into 16 bits.
constexpr uint16_t kMinus5 = 65531;

// holdsTime: whether SET may hand the fields to the clock, each of the three texts
// read holding a digit.
struct ParseCase {
  // The name becomes the suffix of the test's name through the lambda at the instantiation, so it
  // has to be unique within its table and made of letters, digits or underscores.
  const char* name;
  std::u16string stamp;
  // Unsigned 16-bit fields, as in SYSTEMTIME, so a row can list a wrapped negative or a value past
  // the clock's range just as the parser is expected to leave it.
  uint16_t hour, minute, second;
  bool holdsTime;
};

class ParseStampClockTest : public ::testing::TestWithParam<ParseCase> {};

// The two functions are judged apart, because the parser gives numbers even where no full time
// stands: ":34:56 UTC" still reads 0, 34 and 56 while holdsTime is false.
TEST_P(ParseStampClockTest, ReadsFromTheRight) {
  const ParseCase& c = GetParam();
  SYSTEMTIME expected;
  expected.wHour = c.hour;
  expected.wMinute = c.minute;
  expected.wSecond = c.second;
  EXPECT_EQ(ParseStampClock(c.stamp), expected);  // every other field 0
  EXPECT_EQ(StampHoldsTimeOfDay(c.stamp), c.holdsTime);
}

// The rows fit one reading: drop everything from the marker on, trim, take the last two characters
// as the second, then the two in front of the last colon as the minute and the two in front of the
// colon before that as the hour. So "123:45:56" gives hour 23, "12:34:56.78" gives second 78, and
// in "1:2:3" the second's text is ":3", which starts with no digit and reads 0. With a single
// colon, "12:34" gives minute 12 and second 34, and the hour stays 0.
const ParseCase kParseCases[] = {
    {"PlainTime", u"12:34:56 UTC", 12, 34, 56, true},
    {"LowerCaseMarker", u"12:34:56 utc", 12, 34, 56, true},
    {"OneDigitHourAfterBlank", u"Time 1:02:03 UTC", 1, 2, 3, true},
    {"OneDigitHourAtStart", u"1:02:03 UTC", 1, 2, 3, true},
    {"NoBlankBeforeMarker", u"10:20:30UTC", 10, 20, 30, true},
    // Digits stand in each text, though not where they are read.
    {"OneDigitMinuteAndSecondReadAsZero", u"1:2:3 UTC", 1, 0, 0, true},
    {"NoColon", u"xyz UTC", 0, 0, 0, false},
    {"MarkerAlone", u"UTC", 0, 0, 0, false},
    {"BlankAndMarker", u" UTC", 0, 0, 0, false},
    {"Empty", u"", 0, 0, 0, false},
    {"NoSeconds", u"12:34 UTC", 0, 12, 34, false},
    {"NoHourInFrontOfTheColons", u":34:56 UTC", 0, 34, 56, false},
    {"WordsForTheHour", u"ab:34:56 UTC", 0, 34, 56, false},
    {"NoMarker", u"12:34:56", 12, 34, 56, true},
    {"TextAfterMarkerDropped", u"12:34:56 UTC and more 99:99:99", 12, 34, 56, true},
    {"LowerCaseMarkerWins", u"11:11:11 UTC 22:22:22 utc", 22, 22, 22, true},
    {"WhiteSpaceAroundTrimmed", u"\r\n\t 12:34:56 \t\v\f UTC", 12, 34, 56, true},
    {"DateInFrontIgnored", u"Fri, 17 May 2024 12:34:56 UTC", 12, 34, 56, true},
    {"OnlyTwoHourDigitsRead", u"123:45:56 UTC", 23, 45, 56, true},
    {"FractionReadAsSecond", u"12:34:56.78 UTC", 12, 34, 78, true},
    {"DigitsUpToFirstOtherCharacter", u"12:3x:5y UTC", 12, 3, 5, true},
    {"PlusSigns", u"+5:+6:+7 UTC", 5, 6, 7, true},
    {"NegativeHourWraps", u"-5:00:00 UTC", kMinus5, 0, 0, true},
    {"NegativeMinuteWraps", u"12:-5:00 UTC", 12, kMinus5, 0, true},
    {"NegativeSecondWraps", u"12:34:-5 UTC", 12, 34, kMinus5, true},
    {"SignWithoutDigits", u"12:34: - UTC", 12, 34, 0, false},
    {"NoRangeCheck", u"75:99:99 UTC", 75, 99, 99, true},
};

INSTANTIATE_TEST_SUITE_P(Stamps, ParseStampClockTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Exactly 9..13 and 32 are white space; 133 and 160 are ordinary characters. Each
// code is tried where the trims and the number reading meet it.
TEST(ParseStampClockWhiteSpace, OnlyTheSpaceClassIsSkipped) {
  // 8 and 14 lie just outside the range 9 to 13, and 31 just below 32, so a limit that is off by
  // one fails here.
  struct {
    char16_t code;
    bool space;
  } const kCodes[] = {{9, true},   {10, true},   {11, true},   {12, true},
                      {13, true},  {32, true},   {8, false},   {14, false},
                      {31, false}, {133, false}, {160, false}, {0x3000, false}};
  for (const auto& c : kCodes) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // The parentheses matter: with braces this would be a list of two characters, 1 and the code,
    // instead of the code once.
    const std::u16string ch(1, c.code);
    // Trimmed at the start, or else the hour text begins with it.
    EXPECT_EQ(ParseStampClock(ch + u"1:02:03 UTC").wHour, c.space ? 1 : 0);
    // Skipped in front of a number, or else the number reads 0.
    EXPECT_EQ(ParseStampClock(u"12:34:" + ch + u"5 UTC").wSecond, c.space ? 5 : 0);
    // Trimmed at the end, or else it is one of the second's two characters.
    EXPECT_EQ(ParseStampClock(u"12:34:56" + ch + u" UTC").wSecond, c.space ? 56 : 6);
  }
}

struct BiasCase {
  const char* name;
  // Minutes, positive west of Greenwich, so that UTC is local time plus bias.
  int32_t bias, standardBias, daylightBias;
  uint32_t result;
  // Whether the fake writes its record at all, which is set apart from the result so that a
  // failing call can be tried both with and without a filled record.
  bool fillsRecord;
  int32_t expected;
};

class CurrentZoneBiasTest : public ::testing::TestWithParam<BiasCase> {};

TEST_P(CurrentZoneBiasTest, AddsTheBiasInForce) {
  const BiasCase& c = GetParam();
  FakeTimeZone zone;
  zone.record.Bias = c.bias;
  zone.record.StandardBias = c.standardBias;
  zone.record.DaylightBias = c.daylightBias;
  zone.result = c.result;
  zone.fillsRecord = c.fillsRecord;
  EXPECT_EQ(CurrentZoneBias(zone), c.expected);
  // One query only, so the bias and the season it is combined with come from the same answer.
  EXPECT_EQ(zone.calls, 1);
}

// The result picks which addition joins Bias: daylight gives 480 - 60 = 420, standard gives 480 -
// 30 = 450, and any other result leaves 480 alone. A failure still uses the Bias that was filled
// in, and counts as 0 when nothing was.
const BiasCase kBiasCases[] = {
    {"DaylightAddsDaylightBias", 480, 0, -60, TIME_ZONE_ID_DAYLIGHT, true, 420},
    {"StandardAddsStandardBias", 480, 0, -60, TIME_ZONE_ID_STANDARD, true, 480},
    {"NonzeroStandardBias", 480, -30, -60, TIME_ZONE_ID_STANDARD, true, 450},
    {"UnknownAddsNothing", 480, -30, -60, TIME_ZONE_ID_UNKNOWN, true, 480},
    {"OtherResultAddsNothing", 480, -30, -60, 3, true, 480},
    {"EastOfUtc", -330, 0, -60, TIME_ZONE_ID_STANDARD, true, -330},
    {"FailureUsesFilledBias", 480, -30, -60, TIME_ZONE_ID_INVALID, true, 480},
    {"FailureWithoutRecordIsZero", 480, -30, -60, TIME_ZONE_ID_INVALID, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Zones, CurrentZoneBiasTest, ::testing::ValuesIn(kBiasCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConvertCase {
  const char* name;
  uint16_t utcHour, utcMinute, utcSecond;
  int32_t bias;
  uint16_t hour, minute, second;
};

class UtcToLocalClockTest : public ::testing::TestWithParam<ConvertCase> {};

// The result is written over a record that already holds a time, so whatever the conversion leaves
// alone can be seen afterwards.
TEST_P(UtcToLocalClockTest, ShiftsTimeOfDayOnly) {
  const ConvertCase& c = GetParam();
  SYSTEMTIME utc;
  utc.wHour = c.utcHour;
  utc.wMinute = c.utcMinute;
  utc.wSecond = c.utcSecond;
  FakeTimeZone zone(c.bias);
  // 8:09:10 is the expected time of no row, so a field that was not overwritten shows up.
  SYSTEMTIME local = LocalTime(2024, 5, 17, 5, 8, 9, 10, 250);
  UtcToLocalClock(utc, &local, zone);
  // The date, the day of the week and the milliseconds stay the device's.
  EXPECT_EQ(local, LocalTime(2024, 5, 17, 5, c.hour, c.minute, c.second, 250));
}

// Local time is UTC minus the bias, and a day is added or taken at most once. 0:15 less 300
// minutes falls before midnight and becomes 19:15; hour 75 loses 24 and stays at 51; 0:00 less
// 1500 minutes is -25 hours, plus 24 is -1, stored as 65535. A minute of 65531 is 1092 hours and
// 11 minutes, and 1092 - 24 leaves 1068. The second is copied as it is, even at 60.
const ConvertCase kConvertCases[] = {
    {"NoBias", 12, 34, 56, 0, 12, 34, 56},
    {"EastWrapsPastMidnight", 23, 30, 0, -60, 0, 30, 0},
    {"EastReachesMidnight", 23, 0, 0, -60, 0, 0, 0},
    {"WestWrapsBeforeMidnight", 0, 15, 0, 300, 19, 15, 0},
    {"LastSecondOfDay", 23, 59, 59, 0, 23, 59, 59},
    {"FourteenHoursEast", 0, 0, 0, -840, 14, 0, 0},
    {"TwelveHoursWest", 12, 0, 0, 720, 0, 0, 0},
    {"MinuteCarriesIntoHour", 10, 75, 0, 0, 11, 15, 0},
    {"SecondNeverCorrected", 10, 20, 60, 0, 10, 20, 60},
    {"WrappedSecondPassedOn", 10, 20, kMinus5, 0, 10, 20, kMinus5},
    {"HourFarOutCorrectedOnce", 75, 0, 0, 0, 51, 0, 0},
    {"WrappedHourCorrectedOnce", kMinus5, 0, 0, 0, 65507, 0, 0},
    {"WrappedMinuteCorrectedOnce", 0, kMinus5, 0, 0, 1068, 11, 0},
    {"HugeWestBiasLeavesNegativeHour", 0, 0, 0, 1500, 65535, 0, 0},
    {"HugeEastBiasLeavesHourPastDay", 0, 0, 0, -3000, 26, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Times, UtcToLocalClockTest, ::testing::ValuesIn(kConvertCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Joins the two halves tested above: the shift has to use the bias with the season's addition, not
// Bias alone.
TEST(UtcToLocalClockZone, UsesTheBiasInForce) {
  FakeTimeZone zone;
  zone.record.Bias = 480;
  zone.record.DaylightBias = -60;
  zone.result = TIME_ZONE_ID_DAYLIGHT;
  SYSTEMTIME utc;
  utc.wHour = 20;
  SYSTEMTIME local = LocalTime(2024, 5, 17, 5, 0, 0, 0);
  UtcToLocalClock(utc, &local, zone);
  // 480 - 60 is 420 minutes, so 20:00 UTC is 13:00; Bias alone would give 12.
  EXPECT_EQ(local.wHour, 13);
}

}  // namespace
