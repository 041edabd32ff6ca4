// SPDX-License-Identifier: MIT
// The local clock over the system zone: reading it, the records it refuses, and the
// instant of Universal Time a local record becomes; the change a back end works out
// and hands the kernel. The back end, the kernel's calls or the C library's functions
// below them are recorders; the kernel's real calls run only in a process without
// CAP_SYS_TIME, which they refuse.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/ClockBackend.h"
#include "platform/ErrorText.h"
#include "platform/PosixClockBackend.h"
#include "platform/SystemClock.h"
#include "support/FakeClock.h"
#include "support/FakeTimePageSource.h"
#include "support/FakeTimeZone.h"
#include "support/RecordingLog.h"
#include "support/ScopedTimeZone.h"
#include "sync/TimeCommands.h"

namespace {

using namespace std::chrono;

// Stands in for the layer that changes the clock, so SystemClock can be tested without moving it.
// Each call adds one entry to both lists, even when the answer is false, so equal indexes belong
// to the same call.
class RecordingBackend final : public IClockBackend {
 public:
  bool answer = true;
  std::vector<RealtimeInstant> targets;
  std::vector<nanoseconds> heldAts;
  bool SetRealtime(RealtimeInstant target, nanoseconds heldAt) override {
    targets.push_back(target);
    heldAts.push_back(heldAt);
    return answer;
  }
};

// The kernel's calls, recorded; answers `error` (0: done).
class RecordingCalls final : public IRealtimeCalls {
 public:
  int error = 0;
  // setTo holds instants since 1970 and shiftBy holds distances from the present reading; the type
  // is the same, the meaning is not.
  std::vector<timespec> setTo, shiftBy;
  // Recorded before the answer is given, so a refused call leaves an entry too.
  int SetTo(const timespec& to) override {
    setTo.push_back(to);
    return error;
  }
  int ShiftBy(const timespec& by) override {
    shiftBy.push_back(by);
    return error;
  }
};

// Builds the value by member name, since the C standard does not fix the order of timespec's
// members.
timespec Timespec(int64_t seconds, long nanoseconds) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = nanoseconds;
  return t;
}

// Also right for a shift behind, where the seconds are negative and the fraction counts forward:
// -1 s and 999,999,500 ns add up to -500 ns. The sum is in 64-bit nanoseconds, which reach about
// 292 years either way, so far-off years must not pass through here.
nanoseconds Since1970(const timespec& t) {
  return seconds(t.tv_sec) + nanoseconds(t.tv_nsec);
}

nanoseconds RealtimeReading() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return Since1970(t);
}

// Serves as the moment a record held. It has to count from the same start as the clock the plan
// reads, or the time elapsed since then would be meaningless.
nanoseconds MonotonicReading() {
  return steady_clock::now().time_since_epoch();
}

// Calendar arithmetic on days since 1970 that never looks at the TZ setting, so the expected
// instants are independent of the zone conversion under test.
RealtimeInstant Utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return RealtimeInstant(sys_days{year{y} / month{mo} / day{d}}) + hours(h) + minutes(mi) +
         seconds(s) + milliseconds(ms);
}

// Answers for the zone in force at the call, so the ScopedTimeZone has to be in place first. A
// negative tm_isdst means unknown and counts as standard time.
bool NowIsDaylight() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return local.tm_isdst > 0;
}

class SystemClockTest : public testing::Test {
 protected:
  // Declared in front of the clock, which is built from it; members are constructed in this order
  // and destroyed in reverse.
  RecordingBackend backend;
  SystemClock clock{backend};
};

TEST_F(SystemClockTest, GetLocalTimeReadsTheClockInTheSystemZone) {
  // In a POSIX zone string the sign is reversed: "<+0530>-5:30" lies five and a half hours east of
  // UTC and "EST5EDT" five hours west. The M rules name the month, week and weekday of each
  // change.
  for (const char* zone : {"UTC", "<+0530>-5:30", "EST5EDT,M3.2.0,M11.1.0", "Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz{std::string(zone)};
    const time_t before = time(nullptr);
    SYSTEMTIME st;
    clock.GetLocalTime(&st);
    const time_t after = time(nullptr);

    bool matched = false;
    // The second may turn between the two readings, so a match with any second from before to
    // after is enough.
    for (time_t t = before; t <= after && !matched; ++t) {
      tm local{};
      localtime_r(&t, &local);
      // tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and
      // counts months from 1.
      matched = st.wYear == local.tm_year + 1900 && st.wMonth == local.tm_mon + 1 &&
                st.wDay == local.tm_mday && st.wDayOfWeek == local.tm_wday &&
                st.wHour == local.tm_hour && st.wMinute == local.tm_min &&
                st.wSecond == local.tm_sec;
    }
    EXPECT_TRUE(matched) << st.wYear << '-' << st.wMonth << '-' << st.wDay << ' ' << st.wHour << ':'
                         << st.wMinute << ':' << st.wSecond;
    // time() gives whole seconds only, so there is nothing to compare the milliseconds with except
    // their range.
    EXPECT_LT(st.wMilliseconds, 1000);
  }
}

struct Refusal {
  const char* name;
  SYSTEMTIME record;
};

TEST_F(SystemClockTest, RefusesAFieldOutOfRangeWithoutTouchingTheClock) {
  // Years run from 1601 to 30827, and each row steps over one limit. 2100 can be divided by 100
  // but not by 400, so it has no February 29. The wrapped rows carry 65531, the form in which a
  // negative field of a stamp arrives.
  const Refusal refusals[] = {
      {"YearBeforeTheFirst", LocalTime(1600, 12, 31, 0, 23, 59, 59)},
      {"YearAfterTheLast", LocalTime(30828, 1, 1, 0, 0, 0, 0)},
      {"MonthZero", LocalTime(2024, 0, 10, 0, 12, 0, 0)},
      {"MonthThirteen", LocalTime(2024, 13, 10, 0, 12, 0, 0)},
      {"DayZero", LocalTime(2024, 5, 0, 0, 12, 0, 0)},
      {"April31", LocalTime(2024, 4, 31, 0, 12, 0, 0)},
      {"February29InACommonYear", LocalTime(2023, 2, 29, 0, 12, 0, 0)},
      {"February29InACenturyYear", LocalTime(2100, 2, 29, 0, 12, 0, 0)},
      {"Hour24", LocalTime(2024, 5, 10, 0, 24, 0, 0)},
      {"Minute60", LocalTime(2024, 5, 10, 0, 12, 60, 0)},
      {"Second60", LocalTime(2024, 5, 10, 0, 12, 0, 60)},
      {"Millisecond1000", LocalTime(2024, 5, 10, 0, 12, 0, 0, 1000)},
      {"WrappedNegativeHour", LocalTime(2024, 5, 10, 0, static_cast<uint16_t>(-5), 0, 0)},
      {"WrappedNegativeSecond", LocalTime(2024, 5, 10, 0, 12, 0, static_cast<uint16_t>(-5))},
  };
  // UTC has no skipped or repeated hours, so a refusal can only come from the field check.
  ScopedTimeZone tz{std::string("UTC")};
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_FALSE(clock.SetLocalTime(&refusal.record));
  }
  // Looked at once after all the rows: a single record let through to the back end would leave an
  // entry.
  EXPECT_TRUE(backend.targets.empty());
}

struct Conversion {
  const char* name;
  const char* tz;
  SYSTEMTIME local;
  RealtimeInstant utc;
};

// Covers whole and half-hour offsets, both seasons, and the last and first second on either side
// of a spring change.
TEST_F(SystemClockTest, HandsTheBackEndTheInstantOfTheLocalRecord) {
  // UTC is local time less the offset east: 3:00 at +5:30 becomes 21:30 of the day before, noon in
  // New York is 17:00 UTC in winter and 16:00 in summer, and 0:30 in Berlin's summer is 22:30 of
  // the day before. The row for Monday, May 6 marked as day 6 shows that the day of the week is
  // not used.
  const Conversion conversions[] = {
      {"UtcWithMilliseconds", "UTC", LocalTime(2024, 5, 6, 1, 7, 8, 9, 123),
       Utc(2024, 5, 6, 7, 8, 9, 123)},
      {"DayOfWeekIgnored", "UTC", LocalTime(2024, 5, 6, 6, 7, 8, 9), Utc(2024, 5, 6, 7, 8, 9)},
      {"FirstYear", "UTC", LocalTime(1601, 1, 1, 1, 0, 0, 0), Utc(1601, 1, 1, 0, 0, 0)},
      {"LastMillisecond", "UTC", LocalTime(30827, 12, 31, 5, 23, 59, 59, 999),
       Utc(30827, 12, 31, 23, 59, 59, 999)},
      {"LeapDay", "UTC", LocalTime(2000, 2, 29, 2, 12, 0, 0), Utc(2000, 2, 29, 12, 0, 0)},
      {"HalfHourEastAcrossMidnight", "<+0530>-5:30", LocalTime(2024, 1, 1, 1, 3, 0, 0, 500),
       Utc(2023, 12, 31, 21, 30, 0, 500)},
      {"EasternWinter", "EST5EDT,M3.2.0,M11.1.0", LocalTime(2024, 1, 15, 1, 12, 0, 0),
       Utc(2024, 1, 15, 17, 0, 0)},
      {"EasternSummer", "EST5EDT,M3.2.0,M11.1.0", LocalTime(2024, 7, 15, 1, 12, 0, 0),
       Utc(2024, 7, 15, 16, 0, 0)},
      {"EasternLastMinuteBeforeTheGap", "EST5EDT,M3.2.0,M11.1.0",
       LocalTime(2024, 3, 10, 0, 1, 59, 59), Utc(2024, 3, 10, 6, 59, 59)},
      {"EasternFirstMinuteAfterTheGap", "EST5EDT,M3.2.0,M11.1.0",
       LocalTime(2024, 3, 10, 0, 3, 0, 0), Utc(2024, 3, 10, 7, 0, 0)},
      {"BerlinSummer", "Europe/Berlin", LocalTime(2024, 8, 1, 4, 0, 30, 0),
       Utc(2024, 7, 31, 22, 30, 0)},
  };
  for (const Conversion& conversion : conversions) {
    SCOPED_TRACE(conversion.name);
    ScopedTimeZone tz{std::string(conversion.tz)};
    // Emptied for each row, so that a size of 1 speaks of this conversion alone.
    backend.targets.clear();
    ASSERT_TRUE(clock.SetLocalTime(&conversion.local));
    ASSERT_EQ(backend.targets.size(), 1u);
    EXPECT_EQ(backend.targets[0], conversion.utc);
  }
}

// A local time the zone's rule repeats or skips is read with the offset in force now:
// the record was made with that bias. The answer must not depend on what was
// converted before it. One hemisphere is in daylight time whatever the date.
struct Transition {
  const char* name;
  const char* tz;
  SYSTEMTIME local;
  // Both answers are listed because the right one depends on the day the test runs. For 1:30 on
  // November 3 in New York, standard time adds five hours and gives 6:30 UTC, daylight time adds
  // four and gives 5:30.
  RealtimeInstant utcIfNowStandard;
  RealtimeInstant utcIfNowDaylight;
};

TEST_F(SystemClockTest, ReadsARepeatedOrSkippedHourWithTheOffsetInForceNow) {
  const Transition transitions[] = {
      {"EasternRepeatedHour", "EST5EDT,M3.2.0,M11.1.0", LocalTime(2024, 11, 3, 0, 1, 30, 0),
       Utc(2024, 11, 3, 6, 30, 0), Utc(2024, 11, 3, 5, 30, 0)},
      {"EasternSkippedHour", "EST5EDT,M3.2.0,M11.1.0", LocalTime(2024, 3, 10, 0, 2, 30, 0),
       Utc(2024, 3, 10, 7, 30, 0), Utc(2024, 3, 10, 6, 30, 0)},
      {"BerlinRepeatedHour", "Europe/Berlin", LocalTime(2024, 10, 27, 0, 2, 30, 0),
       Utc(2024, 10, 27, 1, 30, 0), Utc(2024, 10, 27, 0, 30, 0)},
      {"SouthernRepeatedHour", "AEST-10AEDT,M10.1.0,M4.1.0/3", LocalTime(2024, 4, 7, 0, 2, 30, 0),
       Utc(2024, 4, 6, 16, 30, 0), Utc(2024, 4, 6, 15, 30, 0)},
      {"SouthernSkippedHour", "AEST-10AEDT,M10.1.0,M4.1.0/3", LocalTime(2024, 10, 6, 0, 2, 30, 0),
       Utc(2024, 10, 5, 16, 30, 0), Utc(2024, 10, 5, 15, 30, 0)},
      {"BerlinSkippedHour", "Europe/Berlin", LocalTime(2024, 3, 31, 0, 2, 30, 0),
       Utc(2024, 3, 31, 1, 30, 0), Utc(2024, 3, 31, 0, 30, 0)},
  };
  // One record from each season is converted right before the doubtful hour. If the conversion
  // kept the offset of its last call, the two passes would give different instants.
  const SYSTEMTIME earlier[] = {LocalTime(2024, 1, 15, 1, 12, 0, 0),
                                LocalTime(2024, 7, 15, 1, 12, 0, 0)};
  for (const Transition& transition : transitions) {
    ScopedTimeZone tz{std::string(transition.tz)};
    // Worked out after the zone is set, since NowIsDaylight reads the zone in force.
    const RealtimeInstant expected =
        NowIsDaylight() ? transition.utcIfNowDaylight : transition.utcIfNowStandard;
    for (const SYSTEMTIME& before : earlier) {
      SCOPED_TRACE(std::string(transition.name) + " after month " + std::to_string(before.wMonth));
      ASSERT_TRUE(clock.SetLocalTime(&before));
      ASSERT_TRUE(clock.SetLocalTime(&transition.local));
      // The list is not emptied between passes, so the latest entry is the one that belongs to
      // this transition.
      EXPECT_EQ(backend.targets.back(), expected);
    }
  }
}

// The one recorded target shows that the false came from the back end and not from the field
// check, and that the call was not tried again.
TEST_F(SystemClockTest, ReportsTheBackEndsRefusal) {
  ScopedTimeZone tz{std::string("UTC")};
  backend.answer = false;
  const SYSTEMTIME st = LocalTime(2024, 5, 6, 1, 7, 8, 9);
  EXPECT_FALSE(clock.SetLocalTime(&st));
  EXPECT_EQ(backend.targets.size(), 1u);
}

// Without a second argument the record counts as holding at the moment of the call, so the value
// passed on has to lie between the two readings around it. A given moment has to arrive unchanged.
TEST_F(SystemClockTest, PassesWhenTheRecordHeldToTheBackEnd) {
  ScopedTimeZone tz{std::string("UTC")};
  const SYSTEMTIME st = LocalTime(2024, 5, 6, 1, 7, 8, 9, 123);
  ASSERT_TRUE(clock.SetLocalTime(&st, 12345678ns));
  const nanoseconds before = clock.MonotonicNow();
  ASSERT_TRUE(clock.SetLocalTime(&st));  // as it stands now
  const nanoseconds after = clock.MonotonicNow();
  ASSERT_EQ(backend.heldAts.size(), 2u);
  EXPECT_EQ(backend.heldAts[0], 12345678ns);
  EXPECT_GE(backend.heldAts[1], before);
  EXPECT_LE(backend.heldAts[1], after);
}

TEST(RealtimeChange, TargetAndMicrosecondsFromTheShift) {
  struct Case {
    const char* name;
    timespec now, shift;
    timespec target;
    int64_t shiftUs, targetUs;
  };
  // The first row carries: 100.999999999 s plus 2 ns is 101 s and 1 ns. In the second the shift is
  // -2.000000001 s, which takes 100.000000001 s to exactly 98 s. Microseconds round to the
  // nearest, with halves going up even below zero: 1500 ns gives 2, 1499 ns gives 1, and -500 ns
  // gives 0.
  const Case cases[] = {
      {"AheadAcrossASecond", Timespec(100, 999'999'999), Timespec(0, 2), Timespec(101, 1), 0,
       101'000'000},
      {"Behind", Timespec(100, 1), Timespec(-3, 999'999'999), Timespec(98, 0), -2'000'000,
       98'000'000},
      {"HalfAMicrosecondRoundsUp", Timespec(0, 0), Timespec(0, 1500), Timespec(0, 1500), 2, 2},
      {"BelowHalfRoundsDown", Timespec(0, 0), Timespec(0, 1499), Timespec(0, 1499), 1, 1},
      {"HalfAMicrosecondBehindRoundsToZero", Timespec(5, 0), Timespec(-1, 999'999'500),
       Timespec(4, 999'999'500), 0, 5'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeChange change;
    change.now = c.now;
    change.shift = c.shift;
    EXPECT_EQ(change.Target().tv_sec, c.target.tv_sec);
    EXPECT_EQ(change.Target().tv_nsec, c.target.tv_nsec);
    EXPECT_EQ(change.ShiftMicroseconds(), c.shiftUs);
    EXPECT_EQ(change.TargetMicroseconds(), c.targetUs);
  }
}

// The plan reads the clocks itself, so it is checked against readings taken around
// it; the margins are wide, and a fault of sign, unit or carry is far wider.
TEST(RealtimeChange, PlanAddsTheTimeSinceTheRecordHeld) {
  struct Case {
    const char* name;
    nanoseconds fromNow;  // the target, from the real-time clock's reading
    nanoseconds heldAgo;  // how long before the plan it held
  };
  // The expected shift is fromNow plus heldAgo. A target 250 ms ahead that held two seconds ago
  // has moved on to 2.25 s ahead; one at the present reading that holds only in three seconds
  // gives -3 s.
  const Case cases[] = {
      {"AheadHeldNow", 90min + 123'456'789ns, 0ns},
      {"BehindHeldNow", -72h - 987'654'321ns, 0ns},
      {"HeldTwoSecondsAgo", 250ms, 2s},
      {"HeldInAMoment", 0ns, -3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both clocks are read before the plan is made. The time that passes until then moves both
    // alike and cancels out of the shift, so the margin only has to cover the gap between
    // neighbouring readings.
    const nanoseconds monotonic = MonotonicReading();
    const nanoseconds real = RealtimeReading();
    const RealtimeInstant target(floor<microseconds>(real + c.fromNow));
    const RealtimeChange change = PlanRealtimeChange(target, monotonic - c.heldAgo);
    const nanoseconds shift = Since1970(change.shift);
    EXPECT_NEAR(static_cast<double>(shift.count()),
                static_cast<double>((c.fromNow + c.heldAgo).count()), 0.4e9);
    // Exact, unlike the check above: target, reading and shift belong to one change and have to
    // agree to the nanosecond.
    EXPECT_EQ(Since1970(change.Target()), Since1970(change.now) + shift);
    // The fraction stays within 0 and 999,999,999 for a shift behind as well: 72 hours and
    // 0.987654321 s back is about -259,201 s and 12,345,679 ns.
    EXPECT_GE(change.shift.tv_nsec, 0);
    EXPECT_LT(change.shift.tv_nsec, 1'000'000'000);
  }
}

// Compared in whole seconds, because this year lies far outside what 64-bit nanoseconds since 1970
// can hold.
TEST(RealtimeChange, PlanReachesTheLastYearARecordCanHold) {
  const RealtimeInstant last = Utc(30827, 12, 31, 23, 59, 59, 999);
  const RealtimeChange change = PlanRealtimeChange(last, MonotonicReading());
  const timespec target = change.Target();
  const int64_t lastSeconds = floor<seconds>(last.time_since_epoch()).count();
  EXPECT_GE(int64_t{target.tv_sec}, lastSeconds);
  // The target ends in .999, so a millisecond passing before the plan is made already carries it
  // into the next second.
  EXPECT_LE(int64_t{target.tv_sec}, lastSeconds + 1);
}

// The form decides which kernel call is made. Both back ends share one recorder, so each step can
// also check that the other call was not used.
TEST(PosixClockBackend, ShiftsByTheOffsetOrSetsTheInstant) {
  RecordingCalls calls;
  const RealtimeInstant target(floor<microseconds>(RealtimeReading() + 1h));
  const nanoseconds heldAt = MonotonicReading();

  ASSERT_TRUE(PosixClockBackend(ClockChangeForm::Offset, calls).SetRealtime(target, heldAt));
  ASSERT_EQ(calls.shiftBy.size(), 1u);
  EXPECT_TRUE(calls.setTo.empty());
  // The target is one hour ahead, which is 3600e9 ns.
  EXPECT_NEAR(static_cast<double>(Since1970(calls.shiftBy[0]).count()), 3600e9, 0.4e9);

  ASSERT_TRUE(PosixClockBackend(ClockChangeForm::Instant, calls).SetRealtime(target, heldAt));
  ASSERT_EQ(calls.setTo.size(), 1u);
  // Still the one entry from the Offset back end: setting the instant made no shift.
  EXPECT_EQ(calls.shiftBy.size(), 1u);
  // Held a moment ago: the instant set is the target moved on by that moment.
  const nanoseconds setTo = Since1970(calls.setTo[0]);
  EXPECT_GE(setTo, target.time_since_epoch());
  EXPECT_LT(setTo, target.time_since_epoch() + 400ms);
}

TEST(PosixClockBackend, TheKernelsRefusalGivesFalseAndOneLine) {
  RecordingCalls calls;
  calls.error = EPERM;
  const RealtimeInstant target(floor<microseconds>(RealtimeReading()));
  for (const auto& [form, call] : {std::pair{ClockChangeForm::Offset, "clock_adjtime"},
                                   std::pair{ClockChangeForm::Instant, "clock_settime"}}) {
    SCOPED_TRACE(call);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PosixClockBackend(form, calls).SetRealtime(target, MonotonicReading()));
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        std::string("horvane: the clock was not set: ") + call + ": " + ErrorText(EPERM) + "\n");
  }
}

// Stands in for the C library's clock_settime and clock_adjtime while it lives: keeps
// what each call was handed and answers as told (-1 sets errno to `error`).
class SyscallStandIn {
 public:
  // The timespec is kept by value, because the pointer the call receives need not outlive it.
  struct Settime {
    clockid_t clock;
    timespec to;
  };
  struct Adjtime {
    clockid_t clock;
    timex change;
  };
  int answer = 0;
  int error = 0;
  std::vector<Settime> settimes;
  std::vector<Adjtime> adjtimes;

  // The C library's functions are plain pointers with no object behind them, so the static
  // recorders find their object through s_current. Only one may live at a time: a second would
  // take over the calls, and its end would leave the pointer null for the first.
  SyscallStandIn() { s_current = this; }
  ~SyscallStandIn() { s_current = nullptr; }
  // s_current holds this object's address, so a copy would receive no calls, and its destructor
  // would cut off the original.
  SyscallStandIn(const SyscallStandIn&) = delete;
  SyscallStandIn& operator=(const SyscallStandIn&) = delete;

  // The pointers work only while this object lives, since the functions behind them go through
  // s_current.
  RealtimeSyscalls Syscalls() const { return {&ClockSettime, &ClockAdjtime}; }

 private:
  static int ClockSettime(clockid_t clock, const timespec* to) {
    s_current->settimes.push_back({clock, *to});
    return s_current->Answer();
  }
  static int ClockAdjtime(clockid_t clock, timex* change) {
    s_current->adjtimes.push_back({clock, *change});
    return s_current->Answer();
  }
  int Answer() const {
    // errno is touched only on failure, as the C library does it, so a value left over from
    // earlier stays visible to the code under test.
    if (answer < 0) errno = error;
    return answer;
  }
  static inline SyscallStandIn* s_current = nullptr;
};

// Each change is sent through both calls, which have to pass the two numbers on untouched and name
// the real-time clock.
TEST(KernelCalls, HandTheCLibraryTheOffsetOrTheInstantAsTheKernelTakesThem) {
  // tv_nsec is never negative: a change behind is whole seconds back and a fraction on.
  const timespec changes[] = {Timespec(0, 0),
                              Timespec(3600, 250'000'000),
                              Timespec(-1, 999'999'999),
                              Timespec(-2, 500'000'000),
                              Timespec(-86'400 * 365, 1),
                              Timespec(1'700'000'000, 123'456'789)};
  for (const timespec& change : changes) {
    SCOPED_TRACE(std::to_string(change.tv_sec) + " s " + std::to_string(change.tv_nsec) + " ns");
    SyscallStandIn standIn;
    SyscallRealtimeCalls calls(standIn.Syscalls());
    ASSERT_EQ(calls.ShiftBy(change), 0);
    ASSERT_EQ(standIn.adjtimes.size(), 1u);
    EXPECT_TRUE(standIn.settimes.empty());
    const SyscallStandIn::Adjtime& adjtime = standIn.adjtimes[0];
    EXPECT_EQ(adjtime.clock, CLOCK_REALTIME);
    // ADJ_SETOFFSET makes the kernel add the given time to the clock, and ADJ_NANO makes it read
    // tv_usec as nanoseconds. Without the second flag a fraction of 999,999,999 would be out of
    // range.
    EXPECT_EQ(adjtime.change.modes, static_cast<unsigned>(ADJ_SETOFFSET | ADJ_NANO));
    EXPECT_EQ(adjtime.change.time.tv_sec, change.tv_sec);
    EXPECT_EQ(adjtime.change.time.tv_usec, change.tv_nsec);  // nanoseconds under ADJ_NANO

    ASSERT_EQ(calls.SetTo(change), 0);
    ASSERT_EQ(standIn.settimes.size(), 1u);
    EXPECT_EQ(standIn.adjtimes.size(), 1u);
    EXPECT_EQ(standIn.settimes[0].clock, CLOCK_REALTIME);
    EXPECT_EQ(standIn.settimes[0].to.tv_sec, change.tv_sec);
    EXPECT_EQ(standIn.settimes[0].to.tv_nsec, change.tv_nsec);
  }
}

// Only a negative answer is a failure, and only then does errno count.
TEST(KernelCalls, ReadTheRefusalFromErrnoAndTheClocksStateAsDone) {
  struct Case {
    const char* name;
    int answer, error;
    int expected;
  };
  // clock_adjtime answers the clock's state when it took the change: TIME_ERROR
  // is a clock not yet synchronized, not a refusal.
  const Case cases[] = {
      {"Done", 0, 0, 0},
      {"DoneOnAnUnsynchronizedClock", TIME_ERROR, 0, 0},
      {"NotPermitted", -1, EPERM, EPERM},
      {"OutOfRange", -1, EINVAL, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyscallStandIn standIn;
    standIn.answer = c.answer;
    standIn.error = c.error;
    SyscallRealtimeCalls calls(standIn.Syscalls());
    // Set before the calls, so an implementation that returned errno without looking at the answer
    // would give EBUSY in the two rows that are done.
    errno = EBUSY;  // left over from elsewhere: no answer of its own
    EXPECT_EQ(calls.ShiftBy(Timespec(1, 0)), c.expected);
    // clock_settime has no state to answer: 0 or -1.
    if (c.answer <= 0) {
      EXPECT_EQ(calls.SetTo(Timespec(1, 0)), c.expected);
    }
  }
}

// From a local record to the C library's call: a change behind the clock reaches
// clock_adjtime as whole seconds back and a nanosecond field the kernel accepts, and
// an instant reaches clock_settime as the record's.
TEST(KernelCalls, ASetBehindReachesTheCLibraryAsTheKernelTakesIt) {
  ScopedTimeZone tz{std::string("UTC")};
  const SYSTEMTIME st = LocalTime(2001, 2, 3, 6, 4, 5, 6, 789);
  const nanoseconds target = Utc(2001, 2, 3, 4, 5, 6, 789).time_since_epoch();
  SyscallStandIn standIn;
  SyscallRealtimeCalls calls(standIn.Syscalls());

  PosixClockBackend offset(ClockChangeForm::Offset, calls);
  // Negative, as 2001 is in the past. It is read before the set, so the shift may differ by the
  // time that passes in between, which the 400 ms below allow for.
  const nanoseconds behind = target - RealtimeReading();
  ASSERT_TRUE(SystemClock(offset).SetLocalTime(&st));
  ASSERT_EQ(standIn.adjtimes.size(), 1u);
  const timex& change = standIn.adjtimes[0].change;
  EXPECT_EQ(standIn.adjtimes[0].clock, CLOCK_REALTIME);
  EXPECT_EQ(change.modes, static_cast<unsigned>(ADJ_SETOFFSET | ADJ_NANO));
  EXPECT_GE(change.time.tv_usec, 0);
  EXPECT_LT(change.time.tv_usec, 1'000'000'000);
  // Puts the two parts back together; tv_usec holds nanoseconds here because ADJ_NANO is among the
  // modes.
  const nanoseconds shift = seconds(change.time.tv_sec) + nanoseconds(change.time.tv_usec);
  EXPECT_LT(abs(shift - behind), 400ms);

  PosixClockBackend instant(ClockChangeForm::Instant, calls);
  ASSERT_TRUE(SystemClock(instant).SetLocalTime(&st));
  ASSERT_EQ(standIn.settimes.size(), 1u);
  EXPECT_EQ(standIn.settimes[0].clock, CLOCK_REALTIME);
  // The instant is the target moved on by the time since the call began, so it may be a little
  // later than the record but never earlier.
  EXPECT_GE(Since1970(standIn.settimes[0].to), target);
  EXPECT_LT(Since1970(standIn.settimes[0].to), target + 400ms);
}

// Asked of the kernel itself, not through the program's own reading of /proc.
bool KernelGrantsSetTime() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of this interface splits each capability set into 32-bit words and writes as many
  // structures as this array holds, so a single one would be overrun. The 0 in the header asks
  // about the caller.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  // A failed query counts as holding the capability, which makes the test below skip instead of
  // reaching for the clock.
  if (syscall(SYS_capget, &header, data) != 0) return true;  // unknown: as if held
  // CAP_TO_INDEX picks the word and CAP_TO_MASK the bit in it. The effective set is the one the
  // kernel checks.
  return (data[CAP_TO_INDEX(CAP_SYS_TIME)].effective & CAP_TO_MASK(CAP_SYS_TIME)) != 0;
}

// SET through the kernel's real calls in a process without CAP_SYS_TIME: the kernel
// refuses, the back end says why on standard error and the command reports it. The
// stamp is the current second, so that not even a mistaken guard could move the
// clock far.
TEST(KernelCalls, SetWithoutTheCapabilityIsRefusedAndReported) {
  if (KernelGrantsSetTime() || ProcessHasSetTimeCapability()) {
    GTEST_SKIP() << "this process holds CAP_SYS_TIME: the kernel's real calls would move the "
                    "clock; run the tests under capsh --drop=cap_sys_time";
  }
  ScopedTimeZone tz{std::string("UTC")};
  for (const auto& [form, call] : {std::pair{ClockChangeForm::Offset, "clock_adjtime"},
                                   std::pair{ClockChangeForm::Instant, "clock_settime"}}) {
    SCOPED_TRACE(call);
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    const size_t length = strftime(text, sizeof text, "<p>%H:%M:%S UTC", &utc);
    RecordingLog log;
    FakeTimePageSource source;
    source.script = {FakeTimePageSource::Page(std::u16string(text, text + length))};
    FakeTimeZone zone{0};
    PosixClockBackend backend(form);
    SystemClock clock(backend);
    testing::internal::CaptureStderr();
    TimeCommands(log, source, clock, zone).OnSet();
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        std::string("horvane: the clock was not set: ") + call + ": " + ErrorText(EPERM) + "\n");
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back(), u"Cannot synchronize the internal clock\r\n");
  }
}

// The choice rests on the CapEff line of the process status alone. Rows with the bit only in
// CapPrm or CapBnd, or with an unreadable or absent CapEff line, grant nothing.
TEST(ClockBackendChoice, SetsTheClockItselfOnlyWithTheCapability) {
  struct Status {
    const char* name;
    const char* text;
    bool grants;
  };
  // CAP_SYS_TIME is bit 25, or 2000000 in hexadecimal. 7000000 holds bits 24 to 26 and grants it;
  // 5000000 holds only the two beside it and does not, so a mask that is off by one place fails on
  // a row.
  const Status statuses[] = {
      {"AllCapabilities", "Name:\tx\nCapPrm:\t000001ffffffffff\nCapEff:\t000001ffffffffff\n", true},
      {"OnlySysTime", "CapInh:\t0000000000000000\nCapEff:\t0000000002000000\n", true},
      {"SysTimeDropped", "CapPrm:\t000001ffffffffff\nCapEff:\t000001fffdffffff\n", false},
      {"SysTimePermittedNotEffective", "CapPrm:\t0000000002000000\nCapEff:\t0000000000000000\n",
       false},
      {"WithItsNeighbours", "CapEff:\t0000000007000000\n", true},
      {"NeighboursWithoutIt", "CapEff:\t0000000005000000\nCapBnd:\t0000000002000000\n", false},
      {"LastLineWithoutNewline", "Name:\tx\nCapEff:\t0000000002000000", true},
      {"NoCapEffLine", "Name:\tx\nCapPrm:\t0000000002000000\n", false},
      {"Unreadable", "CapEff:\tzz\n", false},
      {"Empty", "", false},
  };
  for (const Status& status : statuses) {
    SCOPED_TRACE(status.name);
    EXPECT_EQ(StatusGrantsSetTime(status.text), status.grants);
  }
  // With the capability the program sets the clock through its own calls; without it the choice
  // falls to Timedated.
  EXPECT_EQ(ChooseClockBackend(true), ClockBackendKind::Posix);
  EXPECT_EQ(ChooseClockBackend(false), ClockBackendKind::Timedated);
}

}  // namespace
