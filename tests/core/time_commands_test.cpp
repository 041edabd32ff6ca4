// SPDX-License-Identifier: MIT
// The SET and GET commands against fakes: what they write, in what order, what
// they hand to the clock and how they reach the service.
#include "sync/TimeCommands.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakeClock.h"
#include "support/FakeTimePageSource.h"
#include "support/FakeTimeZone.h"
#include "support/RecordingLog.h"

namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::u16string>;

// Runs TimeCommands with its log, page source, clock and time zone replaced by fakes, so that a
// command's whole effect can be read back from the log's messages, the clock's list of set calls
// and the access types the source was asked for. A test scripts a page, places the device's clock,
// runs OnSet or OnGet and compares what was recorded. Tables of cases cover the messages, the
// allowance for delay, the carry into larger fields and the choice of day. One test calls
// EstimateServiceTime directly. Two time scales meet here: the calendar reading the clock holds,
// and a monotonic instant that says when a record was right.
const std::u16string kConnecting = u"Connecting to the server...\r\n";
const std::u16string kSessionFailed = u"Cannot start the Internet Session";
const std::u16string kConnectFailed = u"Cannot connect to the server: time.horvane.test\r\n";
const std::u16string kReadFailed = u"Cannot read the data.\r\n";
const std::u16string kCheckConnection = u"Check the Internet connection and try again";
const std::u16string kStampInvalid = u"Received Date/Time stamp is not valid";
const std::u16string kRetrieved = u"Time was successfully retrieved from the server:";
const std::u16string kRule = u"---------------------------------";
const std::u16string kSynchronizing = u"Synchronizing...";
const std::u16string kSynchronized = u"Time was successfully synchronized\r\n";
const std::u16string kCannotSynchronize = u"Cannot synchronize the internal clock\r\n";

// Objects at namespace scope in one source file are initialised in the order they are written. The
// case tables further down copy these pages, so the pages have to stay above them.
const TimePage kReportable = FakeTimePageSource::Page(u"<html><td>12:34:56 UTC</td></html>");
// The stamp cut from this page is "xyz UTC", 7 characters: it is found but too short to report.
// That differs from the page without a marker, which yields no stamp at all.
const TimePage kNotReportable = FakeTimePageSource::Page(u"<p>xyz UTC</p>");
const TimePage kNoMarker = FakeTimePageSource::Page(u"<html><body>no time here</body></html>");
const TimePage kSessionFailure = FakeTimePageSource::Failure(FetchStatus::SessionFailed);
const TimePage kConnectFailure = FakeTimePageSource::Failure(FetchStatus::ConnectFailed);
const TimePage kReadFailure = FakeTimePageSource::Failure(FetchStatus::ReadFailed);

// 2024-05-17 was a Friday.
const SYSTEMTIME kDevice = LocalTime(2024, 5, 17, 5, 12, 30, 0, 250);

// Members are built in the order they are declared. The source takes the clock's address and the
// commands take all four fakes, so the commands must stay last.
class TimeCommandsTest : public ::testing::Test {
 protected:
  // Replaces the whole script, so nothing left from an earlier page in the same test can be
  // fetched.
  void Serve(TimePage page) { source.script = {std::move(page)}; }

  FakeClock clock;
  // With this zone the stamp's UTC time is also the local time. Tests that need a shift set
  // record.Bias in minutes, where local time is UTC minus the bias: -120 turns 12:34:56 UTC into
  // 14:34:56.
  FakeTimeZone zone{0};
  FakeTimePageSource source{&clock};
  RecordingLog log;
  TimeCommands commands{log, source, clock, zone};
};

// One run of OnSet. The messages must number at least two, because the test reads the second one
// to tell whether a stamp was found.
struct SetCase {
  const char* name;
  TimePage page;
  bool allowed;
  // The clock's reading before the command; its time of day is what "Time before" shows.
  SYSTEMTIME device;
  Messages expected;
  bool clockAsked;  // whether the record reached the clock
};

class SetOutcomeTest : public TimeCommandsTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetOutcomeTest, WritesTheOutcome) {
  const SetCase& c = GetParam();
  Serve(c.page);
  clock.allowed = c.allowed;
  clock.localTime = c.device;
  commands.OnSet();
  // The whole list is compared, so a missing, extra or reordered message fails the case, not just
  // a wrong text.
  EXPECT_EQ(log.messages, c.expected);
  EXPECT_EQ(log.clears, 1);
  EXPECT_EQ(source.accessTypes, std::vector<int32_t>{INTERNET_OPEN_TYPE_DIRECT});
  // Without a stamp the clock is not even read.
  const bool stamped = c.page.status == FetchStatus::Fetched && c.expected[1] != kStampInvalid;
  // The read depends on a stamp being found, not on its holding a time. For "xyz UTC" the clock is
  // read once and still gets no set call.
  EXPECT_EQ(clock.getLocalTimeCalls, stamped ? 1 : 0);
  // A refused record counts as a call too: with the permission withdrawn one call is expected, and
  // the failure line takes the place of the before and after lines.
  EXPECT_EQ(clock.setCalls.size(), c.clockAsked ? 1u : 0u);
}

// The rule and "Synchronizing..." are written even when the stamp is too short to report; just the
// retrieved line and the stamp are left out. In the row with line breaks, the break inside the
// stamp stays and the one after "UTC" is not part of it. In the last row an hour of 100 prints
// with three digits while 5 and 9 are padded to two, giving 100:05:09.
const SetCase kSetCases[] = {
    {"SessionFails", kSessionFailure, true, kDevice, {kConnecting, kSessionFailed}, false},
    {"ConnectionFails", kConnectFailure, true, kDevice, {kConnecting, kConnectFailed}, false},
    {"ReadFails", kReadFailure, true, kDevice, {kConnecting, kReadFailed, kCheckConnection}, false},
    {"NoMarker", kNoMarker, true, kDevice, {kConnecting, kStampInvalid}, false},
    {"ReportableClockSet",
     kReportable,
     true,
     kDevice,
     {kConnecting, kRetrieved, u"12:34:56 UTC", kRule, kSynchronizing, kSynchronized,
      u"Time before: 12:30:00\r\n", u"Time after: 12:34:56\r\n"},
     true},
    {"ReportableClockRefused",
     kReportable,
     false,
     kDevice,
     {kConnecting, kRetrieved, u"12:34:56 UTC", kRule, kSynchronizing, kCannotSynchronize},
     true},
    // A stamp too short to report holds no time of day, so the clock is never asked.
    {"NotReportableNoTime",
     kNotReportable,
     true,
     kDevice,
     {kConnecting, kRule, kSynchronizing, kCannotSynchronize},
     false},
    {"ReportableNoTime",
     FakeTimePageSource::Page(u"<td>12:34 UTC</td>"),
     true,
     kDevice,
     {kConnecting, kRetrieved, u"12:34 UTC", kRule, kSynchronizing, kCannotSynchronize},
     false},
    {"StampWithLineBreaksIsOneMessage",
     FakeTimePageSource::Page(u"Time\r\n09:05:07 UTC\r\n"),
     true,
     LocalTime(2024, 5, 17, 5, 9, 5, 3),
     {kConnecting, kRetrieved, u"Time\r\n09:05:07 UTC", kRule, kSynchronizing, kSynchronized,
      u"Time before: 09:05:03\r\n", u"Time after: 09:05:07\r\n"},
     true},
    {"HundredOrMorePrintsInFull",
     kReportable,
     true,
     LocalTime(2024, 5, 17, 5, 100, 5, 9),
     {kConnecting, kRetrieved, u"12:34:56 UTC", kRule, kSynchronizing, kSynchronized,
      u"Time before: 100:05:09\r\n", u"Time after: 12:34:56\r\n"},
     true},
};

// The name becomes part of the test's name. GoogleTest accepts letters, digits and underscores
// there and needs each name to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Outcomes, SetOutcomeTest, ::testing::ValuesIn(kSetCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct GetCase {
  const char* name;
  TimePage page;
  Messages expected;
};

class GetOutcomeTest : public TimeCommandsTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetOutcomeTest, WritesTheQueryOnly) {
  const GetCase& c = GetParam();
  Serve(c.page);
  // Gives the clock a valid reading, so the absence of clock calls below comes from the command
  // and not from an unusable clock.
  clock.localTime = kDevice;
  commands.OnGet(INTERNET_OPEN_TYPE_PRECONFIG);
  EXPECT_EQ(log.messages, c.expected);
  EXPECT_EQ(log.clears, 1);
  EXPECT_EQ(source.accessTypes, std::vector<int32_t>{INTERNET_OPEN_TYPE_PRECONFIG});
  // A query reports the service's time as it was sent: it neither reads nor sets the device's
  // clock and has no need of the zone's bias.
  EXPECT_EQ(clock.getLocalTimeCalls, 0);
  EXPECT_TRUE(clock.setCalls.empty());
  EXPECT_EQ(zone.calls, 0);
}

// A stamp too short to report leaves the connecting line alone, with no error after it. SET given
// the same page goes on to the rule and the failure line.
const GetCase kGetCases[] = {
    {"SessionFails", kSessionFailure, {kConnecting, kSessionFailed}},
    {"ConnectionFails", kConnectFailure, {kConnecting, kConnectFailed}},
    {"ReadFails", kReadFailure, {kConnecting, kReadFailed, kCheckConnection}},
    {"NoMarker", kNoMarker, {kConnecting, kStampInvalid}},
    {"Reportable", kReportable, {kConnecting, kRetrieved, u"12:34:56 UTC"}},
    {"NotReportable", kNotReportable, {kConnecting}},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, GetOutcomeTest, ::testing::ValuesIn(kGetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimeCommandsTest, QueryReturnsTheCutStampAndNotFoundOnFailure) {
  // The three queries use up the script in this order: a full stamp, a failed fetch, then a short
  // stamp.
  source.script = {kReportable, kConnectFailure, kNotReportable};
  const StampResult reported = commands.QueryTimeStamp(1);
  EXPECT_TRUE(reported.found);
  EXPECT_TRUE(reported.reportable);
  EXPECT_EQ(reported.stamp, u"12:34:56 UTC");
  const StampResult failed = commands.QueryTimeStamp(1);
  EXPECT_FALSE(failed.found);
  // A failed fetch must not hand back the stamp of the query before it.
  EXPECT_TRUE(failed.stamp.empty());
  const StampResult quiet = commands.QueryTimeStamp(1);
  EXPECT_TRUE(quiet.found);
  // Found and reportable are separate answers: the caller gets the short stamp's text even though
  // it is not worth a message.
  EXPECT_FALSE(quiet.reportable);
  EXPECT_EQ(quiet.stamp, u"xyz UTC");
}

TEST_F(TimeCommandsTest, GetPassesItsAccessTypeUnchangedAndSetAlwaysConnectsDirectly) {
  Serve(kReportable);
  // Includes values that name no access type, since judging the number is left to the page source.
  const std::vector<int32_t> kTypes = {0, 1, 2, -1, INT32_MAX};
  for (int32_t type : kTypes) commands.OnGet(type);
  EXPECT_EQ(source.accessTypes, kTypes);
  // Drops the five types recorded for GET, so that the comparison below sees the SET alone.
  source.accessTypes.clear();
  commands.OnSet();
  EXPECT_EQ(source.accessTypes, std::vector<int32_t>{INTERNET_OPEN_TYPE_DIRECT});
}

TEST_F(TimeCommandsTest, EachCommandLeavesOnlyItsOwnLines) {
  clock.localTime = kDevice;
  // One page per command: the GET, the SET that succeeds and the SET that cannot connect.
  source.script = {kReportable, kReportable, kConnectFailure};
  commands.OnGet(0);
  commands.OnSet();
  // The GET wrote the same first three messages, so without the clear at the start of the SET they
  // would appear twice.
  EXPECT_EQ(log.messages,
            (Messages{kConnecting, kRetrieved, u"12:34:56 UTC", kRule, kSynchronizing,
                      kSynchronized, u"Time before: 12:30:00\r\n", u"Time after: 12:34:56\r\n"}));
  commands.OnSet();
  EXPECT_EQ(log.messages, (Messages{kConnecting, kConnectFailed}));
  // One clear for each of the three commands, the failing one included.
  EXPECT_EQ(log.clears, 3);
}

// A field without a digit would read as 0 and set the clock near midnight; the
// stamps that hold a time of day set it as before, however they are written.
TEST_F(TimeCommandsTest, OnlyAStampThatHoldsATimeOfDaySetsTheClock) {
  // A null text after the stamp is allowed where the clock is not set, because it is compared just
  // in the other branch.
  struct Stamp {
    const char16_t* page;
    bool sets;
    const char16_t* after;
  };
  // The stamp starts after the last tag before the marker, so in the first row the time sits ahead
  // of "</b>" and is cut away. The next two rows lack a second or an hour. The others carry a
  // word, a date, tabs or a one-digit hour and are still read.
  const Stamp stamps[] = {
      {u"<b>05:10:58</b> UTC", false, nullptr},
      {u"<td>12:34 UTC</td>", false, nullptr},
      {u"<td>:34:56 UTC</td>", false, nullptr},
      {u"<td>UTC</td>", false, nullptr},
      {u"<td>Time 1:02:03 UTC</td>", true, u"Time after: 03:02:03\r\n"},
      {u"<td>1:02:03 UTC</td>", true, u"Time after: 03:02:03\r\n"},
      {u"<td>\t 12:34:56 \t UTC</td>", true, u"Time after: 14:34:56\r\n"},
      {u"<td>Fri, 17 May 2024 12:34:56 UTC</td>", true, u"Time after: 14:34:56\r\n"},
  };
  // Two hours ahead of UTC, so a result of 03:02:03 from 1:02:03 shows that the shift was applied
  // and the stamp not merely copied.
  zone.record.Bias = -120;
  for (const Stamp& stamp : stamps) {
    SCOPED_TRACE(
        std::string(stamp.page, stamp.page + std::char_traits<char16_t>::length(stamp.page)));
    Serve(FakeTimePageSource::Page(stamp.page));
    // An accepted call changes the clock's reading, so each stamp starts again from the same one.
    clock.localTime = kDevice;
    // The calls of earlier stamps would otherwise add to this one's count.
    clock.setCalls.clear();
    commands.OnSet();
    EXPECT_EQ(clock.setCalls.size(), stamp.sets ? 1u : 0u);
    if (stamp.sets) {
      EXPECT_EQ(log.messages.back(), stamp.after);
    } else {
      EXPECT_EQ(log.messages.back(), kCannotSynchronize);
      // Nothing may have been written to the clock on the way to the failure.
      EXPECT_EQ(clock.localTime, kDevice);
    }
  }
}

// The estimate alone, term by term: stamped 12:34:56 local, now at 1000 s on the
// monotonic clock.
TEST(EstimateServiceTimeTerms, AddsEachTermAndKeepsTheFraction) {
  struct Terms {
    const char* name;
    // The round trip counts for half, as the allowance for the page's way back, and the time since
    // arrival counts in full.
    std::chrono::nanoseconds arrival, roundTrip;
    uint16_t millisecond;
    std::chrono::nanoseconds fraction;  // heldAt lies this much before now
  };
  const std::chrono::nanoseconds now = 1000s;
  // In "AllTogether" half of 1'000'001 ns is 500'000 in whole nanoseconds; with 1'200'000 since
  // arrival that is 1.7 ms, so the record says 501 ms and 700 us are left over. A negative round
  // trip, or an arrival later than now, adds nothing rather than taking time away.
  const Terms terms[] = {
      {"HalfSecondOnly", now, 0ns, 500, 0ns},
      {"HalfTheRoundTrip", now, 3ms, 501, 500us},
      {"SinceArrival", now - 250'000'250ns, 0ns, 750, 250ns},
      {"NegativeRoundTripCountsZero", now, -5ms, 500, 0ns},
      {"ArrivalAfterNowCountsZero", now + 1s, 0ns, 500, 0ns},
      {"AllTogether", now - 1'200'000ns, 1'000'001ns, 501, 700us},
      {"NanosecondsOfHalfTheRoundTrip", now, 1'999'999ns, 500, 999'999ns},
  };
  // The 999 ms must have no effect: the stamp is good to the second, and the estimate starts from
  // the middle of that second.
  const SYSTEMTIME stamped = LocalTime(2024, 5, 17, 5, 12, 34, 56, 999);
  // The device's reading serves to choose the day; 6 s from the stamp, it leaves the date alone.
  const SYSTEMTIME before = LocalTime(2024, 5, 17, 5, 12, 34, 50, 0);
  for (const Terms& t : terms) {
    SCOPED_TRACE(t.name);
    const ServiceTimeEstimate estimate =
        EstimateServiceTime(stamped, before, t.arrival, t.roundTrip, now);
    EXPECT_EQ(estimate.local, LocalTime(2024, 5, 17, 5, 12, 34, 56, t.millisecond));
    // The record holds whole milliseconds. Moving the instant back by the remainder keeps the pair
    // exact: a record 700 us short of the estimate was right 700 us before now.
    EXPECT_EQ(estimate.heldAt, now - t.fraction);
  }
  // Long enough after the page, the date moves on with the time.
  const ServiceTimeEstimate nextDay =
      EstimateServiceTime(LocalTime(2024, 2, 29, 4, 23, 59, 59),
                          LocalTime(2024, 2, 29, 4, 23, 59, 58), now - 600'400us, 0ns, now);
  // 23:59:59 plus 500 ms and 600.4 ms is 1.1004 s later, that is 00:00:00.100 on the first of
  // March, with 400 us left for the instant.
  EXPECT_EQ(nextDay.local, LocalTime(2024, 3, 1, 5, 0, 0, 0, 100));
  EXPECT_EQ(nextDay.heldAt, now - 400us);
}

// The clock gets the service's time at the instant of the call: the stamp plus
// half a second, half the round trip, and all that passed since the page came,
// typing included.
struct LateCase {
  const char* name;
  bool typing;
  // Half of it goes into the expected record.
  std::chrono::nanoseconds roundTrip;
  SYSTEMTIME expected;
  std::u16string after;
  std::chrono::nanoseconds fraction;  // below the record's millisecond: heldAt that much early
};

class LateClockTest : public TimeCommandsTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateClockTest, AllowsForTheDelay) {
  const LateCase& c = GetParam();
  Serve(FakeTimePageSource::Page(u"<td>12:34:56 UTC</td>", c.roundTrip));
  // With the clock attached, the log moves it on for each character typed; without it, writing
  // messages takes no time and the terms can be tested apart.
  if (c.typing) log.typingClock = &clock;
  clock.localTime = kDevice;
  commands.OnSet();
  // Stops the test here when no call was made, since the lines below index the first one.
  ASSERT_EQ(clock.setCalls.size(), 1u);
  EXPECT_EQ(clock.setCalls[0].record, c.expected);
  // The instant is measured against the time of the call itself, so the check holds with typing
  // and without. Half of 2'999'999 ns is 1'499'999: 1 ms goes into the record and 499'999 ns into
  // the instant.
  EXPECT_EQ(clock.setCalls[0].heldAt, clock.setCalls[0].at - c.fraction);
  EXPECT_EQ(log.messages.back(), c.after);
}

// Typed between the page's arrival and the clock call: the retrieved line (48),
// the stamp (12), the hyphens (33) and "Synchronizing..." (16), 109 units at 30 ms.
const LateCase kLateCases[] = {
    {"HalfSecondWithinStampedSecond", false, 0ns, LocalTime(2024, 5, 17, 5, 12, 34, 56, 500),
     u"Time after: 12:34:56\r\n", 0ns},
    {"HalfTheRoundTrip", false, 300ms, LocalTime(2024, 5, 17, 5, 12, 34, 56, 650),
     u"Time after: 12:34:56\r\n", 0ns},
    {"BelowMillisecondCarriedByHeldAt", false, 2'999'999ns,
     LocalTime(2024, 5, 17, 5, 12, 34, 56, 501), u"Time after: 12:34:56\r\n", 499'999ns},
    {"TypingTime", true, 0ns, LocalTime(2024, 5, 17, 5, 12, 34, 59, 770),
     u"Time after: 12:34:59\r\n", 0ns},
    {"TypingAndRoundTrip", true, 460ms, LocalTime(2024, 5, 17, 5, 12, 35, 0, 0),
     u"Time after: 12:35:00\r\n", 0ns},
};

INSTANTIATE_TEST_SUITE_P(Delays, LateClockTest, ::testing::ValuesIn(kLateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimeCommandsTest, ClockReadForTheEstimateAfterSynchronizingIsTyped) {
  Serve(kReportable);
  log.typingClock = &clock;
  clock.localTime = kDevice;
  commands.OnSet();
  ASSERT_EQ(clock.setCalls.size(), 1u);
  // 29 units of the connecting line come before the fetch and 109 after it, so the call falls at
  // 1000 s + 138 * 30 ms = 1004.14 s. A reading taken before the last message would be 480 ms
  // earlier.
  EXPECT_EQ(clock.setCalls[0].at, 1000s + 30ms * (29 + 109));
}

// What the clock is handed, from the device's reading and the stamp's time of day.
struct EstimateCase {
  const char* name;
  SYSTEMTIME device;
  std::u16string page;
  // In minutes, negative east of UTC.
  int32_t bias;
  std::chrono::nanoseconds roundTrip;
  SYSTEMTIME expected;
};

class EstimateTest : public TimeCommandsTest, public ::testing::WithParamInterface<EstimateCase> {};

// Shared by the carry table and the midnight table, which differ in what pushes the result into
// another day: the delay or the stamp itself.
TEST_P(EstimateTest, HandsTheClockTheEstimate) {
  const EstimateCase& c = GetParam();
  Serve(FakeTimePageSource::Page(c.page, c.roundTrip));
  zone.record.Bias = c.bias;
  clock.localTime = c.device;
  commands.OnSet();
  ASSERT_EQ(clock.setCalls.size(), 1u);
  EXPECT_EQ(clock.setCalls[0].record, c.expected);
  // Each row must end in a record that the clock takes, so a date that does not exist would fail
  // here as well.
  EXPECT_TRUE(clock.setCalls[0].accepted);
  EXPECT_EQ(log.messages.back().substr(0, 12), u"Time after: ");
}

// 1200 ms of round trip put the stamp's second 1.1 s behind: each row carries.
const EstimateCase kCarryCases[] = {
    {"IntoSecond", LocalTime(2024, 5, 17, 5, 12, 34, 50), u">12:34:56 UTC", 0, 1200ms,
     LocalTime(2024, 5, 17, 5, 12, 34, 57, 100)},
    {"IntoMinute", LocalTime(2024, 5, 17, 5, 12, 34, 50), u">12:34:59 UTC", 0, 1200ms,
     LocalTime(2024, 5, 17, 5, 12, 35, 0, 100)},
    {"IntoHour", LocalTime(2024, 5, 17, 5, 12, 59, 50), u">12:59:59 UTC", 0, 1200ms,
     LocalTime(2024, 5, 17, 5, 13, 0, 0, 100)},
    {"IntoDay", LocalTime(2024, 5, 17, 5, 23, 59, 58), u">23:59:59 UTC", 0, 1200ms,
     LocalTime(2024, 5, 18, 6, 0, 0, 0, 100)},
    {"IntoDayAfterZoneShift", LocalTime(2024, 5, 17, 5, 23, 59, 58), u">22:59:59 UTC", -60, 1200ms,
     LocalTime(2024, 5, 18, 6, 0, 0, 0, 100)},
    {"IntoMonth", LocalTime(2024, 4, 30, 2, 23, 59, 59, 500), u">23:59:59 UTC", 0, 1200ms,
     LocalTime(2024, 5, 1, 3, 0, 0, 0, 100)},
    {"IntoYear", LocalTime(2023, 12, 31, 0, 23, 59, 59), u">23:59:59 UTC", 0, 1200ms,
     LocalTime(2024, 1, 1, 1, 0, 0, 0, 100)},
    {"OntoLeapDay", LocalTime(2024, 2, 28, 3, 23, 59, 59), u">23:59:59 UTC", 0, 1200ms,
     LocalTime(2024, 2, 29, 4, 0, 0, 0, 100)},
    {"OffLeapDay", LocalTime(2024, 2, 29, 4, 23, 59, 59), u">23:59:59 UTC", 0, 1200ms,
     LocalTime(2024, 3, 1, 5, 0, 0, 0, 100)},
    {"NoLeapDayInCommonYear", LocalTime(2023, 2, 28, 2, 23, 59, 59), u">23:59:59 UTC", 0, 1200ms,
     LocalTime(2023, 3, 1, 3, 0, 0, 0, 100)},
    {"NoLeapDayInCentury", LocalTime(2100, 2, 28, 0, 23, 59, 59), u">23:59:59 UTC", 0, 1200ms,
     LocalTime(2100, 3, 1, 1, 0, 0, 0, 100)},
    {"LeapDayInFourthCentury", LocalTime(2000, 2, 28, 1, 23, 59, 59), u">23:59:59 UTC", 0, 1200ms,
     LocalTime(2000, 2, 29, 2, 0, 0, 0, 100)},
    {"DeviceAlreadyPastMidnight", LocalTime(2024, 5, 18, 6, 0, 0, 0, 200), u">23:59:59 UTC", 0,
     1200ms, LocalTime(2024, 5, 18, 6, 0, 0, 0, 100)},
};

// The rows cross each boundary in turn. In the last one the device is already at 00:00:00.200 on
// the 18th: the stamp is placed on the 17th and 1.1 s carry it back over midnight to 00:00:00.100,
// once and not twice.
INSTANTIATE_TEST_SUITE_P(Carry, EstimateTest, ::testing::ValuesIn(kCarryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A time of day near midnight belongs to the day nearer the device's reading; a
// wrong date is otherwise kept.
const EstimateCase kMidnightCases[] = {
    {"ForwardAcrossMidnight", LocalTime(2024, 5, 17, 5, 23, 59, 58), u">00:00:01 UTC", 0, 0ns,
     LocalTime(2024, 5, 18, 6, 0, 0, 1, 500)},
    {"BackAcrossMidnight", LocalTime(2024, 5, 18, 6, 0, 0, 1), u">23:59:58 UTC", 0, 0ns,
     LocalTime(2024, 5, 17, 5, 23, 59, 58, 500)},
    {"ForwardAcrossYear", LocalTime(2023, 12, 31, 0, 23, 59, 58), u">00:00:01 UTC", 0, 0ns,
     LocalTime(2024, 1, 1, 1, 0, 0, 1, 500)},
    {"BackAcrossYear", LocalTime(2024, 1, 1, 1, 0, 0, 5), u">23:59:50 UTC", 0, 0ns,
     LocalTime(2023, 12, 31, 0, 23, 59, 50, 500)},
    {"BackOntoLeapDay", LocalTime(2024, 3, 1, 5, 0, 0, 1), u">23:59:58 UTC", 0, 0ns,
     LocalTime(2024, 2, 29, 4, 23, 59, 58, 500)},
    {"ForwardAfterZoneShift", LocalTime(2024, 5, 17, 5, 23, 59, 58), u">23:00:01 UTC", -60, 0ns,
     LocalTime(2024, 5, 18, 6, 0, 0, 1, 500)},
    {"ExactlyHalfADayKeepsDate", LocalTime(2024, 5, 17, 5, 0, 0, 0, 500), u">12:00:00 UTC", 0, 0ns,
     LocalTime(2024, 5, 17, 5, 12, 0, 0, 500)},
    {"JustOverHalfADayMovesBack", LocalTime(2024, 5, 17, 5, 0, 0, 0, 499), u">12:00:00 UTC", 0, 0ns,
     LocalTime(2024, 5, 16, 4, 12, 0, 0, 500)},
    {"ExactlyHalfADayBehindKeepsDate", LocalTime(2024, 5, 17, 5, 23, 59, 59, 500), u">11:59:59 UTC",
     0, 0ns, LocalTime(2024, 5, 17, 5, 11, 59, 59, 500)},
    {"JustOverHalfADayBehindMovesForward", LocalTime(2024, 5, 17, 5, 23, 59, 59, 501),
     u">11:59:59 UTC", 0, 0ns, LocalTime(2024, 5, 18, 6, 11, 59, 59, 500)},
    {"WrongDateKept", LocalTime(2020, 1, 10, 5, 10, 0, 0), u">10:00:05 UTC", 0, 0ns,
     LocalTime(2020, 1, 10, 5, 10, 0, 5, 500)},
    {"WrongDateKeptAcrossMidnight", LocalTime(2020, 1, 10, 5, 23, 59, 58), u">00:00:01 UTC", 0, 0ns,
     LocalTime(2020, 1, 11, 6, 0, 0, 1, 500)},
};

// The half second belongs to the comparison. From 00:00:00.500 to 12:00:00.500 is exactly 12 hours
// and the date stays; from 00:00:00.499 it is 1 ms more, so noon of the day before is nearer.
INSTANTIATE_TEST_SUITE_P(Midnight, EstimateTest, ::testing::ValuesIn(kMidnightCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A record the clock cannot take goes to it as computed, the device's date and
// milliseconds kept, and is refused.
struct OutOfRangeCase {
  const char* name;
  SYSTEMTIME device;
  std::u16string page;
  // Carries the device's 250 ms and its date, with none of the delay added.
  SYSTEMTIME expected;
};

class OutOfRangeTest : public TimeCommandsTest,
                       public ::testing::WithParamInterface<OutOfRangeCase> {};

TEST_P(OutOfRangeTest, HandedOverAsComputedAndRefused) {
  const OutOfRangeCase& c = GetParam();
  // The 400 ms would add 200 ms to a valid record. Here they must leave no trace.
  Serve(FakeTimePageSource::Page(c.page, 400ms));
  clock.localTime = c.device;
  commands.OnSet();
  ASSERT_EQ(clock.setCalls.size(), 1u);
  EXPECT_EQ(clock.setCalls[0].record, c.expected);
  EXPECT_FALSE(clock.setCalls[0].accepted);
  // A refused record must leave the clock as it was.
  EXPECT_EQ(clock.localTime, c.device);
  EXPECT_EQ(log.messages.back(), kCannotSynchronize);
}

// An hour beyond 23 is lowered by 24 once, not reduced to a valid one: 75 gives 51. Fields are 16
// bits without sign, so -5 is stored as 65531; as an hour it then loses 24 and becomes 65507, as a
// second it stays. A second of 60 is not carried into the minute, and a 30th of February is not
// moved to March.
const OutOfRangeCase kOutOfRangeCases[] = {
    {"SecondOfSixty", kDevice, u">12:34:60 UTC", LocalTime(2024, 5, 17, 5, 12, 34, 60, 250)},
    {"HourFarOut", kDevice, u">75:00:00 UTC", LocalTime(2024, 5, 17, 5, 51, 0, 0, 250)},
    {"WrappedHour", kDevice, u">-5:00:00 UTC", LocalTime(2024, 5, 17, 5, 65507, 0, 0, 250)},
    {"WrappedSecond", kDevice, u">12:34:-5 UTC", LocalTime(2024, 5, 17, 5, 12, 34, 65531, 250)},
    {"DeviceDateNotInCalendar", LocalTime(2024, 2, 30, 5, 12, 0, 0, 250), u">12:34:56 UTC",
     LocalTime(2024, 2, 30, 5, 12, 34, 56, 250)},
};

INSTANTIATE_TEST_SUITE_P(Records, OutOfRangeTest, ::testing::ValuesIn(kOutOfRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
