// SPDX-License-Identifier: MIT
// Setting the clock through timedated, against the mock timedated on a private bus:
// what the request carries, how each refusal shows, and the SET command end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "platform/SystemClock.h"
#include "platform/TimedatedClockBackend.h"
#include "support/FakeTimePageSource.h"
#include "support/FakeTimeZone.h"
#include "support/PrivateSystemBus.h"
#include "support/RecordingLog.h"
#include "support/ScopedTimeZone.h"
#include "sync/TimeCommands.h"

namespace {

using namespace std::chrono;

// Before anything in this program can open the system bus, it points nowhere.
const bool kNoSystemBus = [] {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", DeadBusAddress().c_str(), 1);
  return true;
}();

RealtimeInstant RealtimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return RealtimeInstant(seconds(ts.tv_sec) + duration_cast<microseconds>(nanoseconds(ts.tv_nsec)));
}

constexpr char kRefusalPrefix[] = "horvane: the clock was not set: ";

class TimedatedBackendTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { s_bus = std::make_unique<PrivateSystemBus>(); }
  static void TearDownTestSuite() { s_bus.reset(); }

  void SetUp() override {
    ASSERT_TRUE(kNoSystemBus);
    ASSERT_TRUE(s_bus->Ready()) << s_bus->Error();
    RequirePrivateSystemBus();
    ASSERT_TRUE(s_bus->SetNtp(false)) << s_bus->Error();
    ASSERT_TRUE(s_bus->SetAuthorization("allow")) << s_bus->Error();
  }

  // Sets the clock through the back end; returns its answer and what it wrote to
  // standard error.
  static bool SetCapturing(RealtimeInstant target, std::string* errors,
                           ClockChangeForm form = ClockChangeForm::Offset,
                           nanoseconds heldAgo = 0ns) {
    RequirePrivateSystemBus();
    const nanoseconds heldAt = steady_clock::now().time_since_epoch() - heldAgo;
    testing::internal::CaptureStderr();
    const bool set = TimedatedClockBackend(form).SetRealtime(target, heldAt);
    *errors = testing::internal::GetCapturedStderr();
    return set;
  }

  static std::unique_ptr<PrivateSystemBus> s_bus;
};

std::unique_ptr<PrivateSystemBus> TimedatedBackendTest::s_bus;

// The offset is worked out from a reading of the clock during the call, from the
// instant the target held; an absolute time is that target moved on to the call.
TEST_F(TimedatedBackendTest, AsksForTheChangeAsAnInteractiveOffsetOrInstant) {
  struct Target {
    const char* name;
    microseconds fromNow;
    ClockChangeForm form;
    microseconds heldAgo;
  };
  const Target targets[] = {
      {"HourAndHalfAhead", minutes(90), ClockChangeForm::Offset, 0us},
      {"ThreeDaysBehind", -hours(72), ClockChangeForm::Offset, 0us},
      {"QuarterSecondAhead", milliseconds(250), ClockChangeForm::Offset, 0us},
      {"HeldASecondAgo", milliseconds(250), ClockChangeForm::Offset, seconds(1)},
      {"AbsoluteInstant", minutes(90), ClockChangeForm::Instant, 0us},
      {"AbsoluteHeldASecondAgo", minutes(90), ClockChangeForm::Instant, seconds(1)},
  };
  // Granted only because the request lets polkit ask the user.
  ASSERT_TRUE(s_bus->SetAuthorization("ask"));
  uint32_t calls = s_bus->LastSetTime().calls;
  for (const Target& target : targets) {
    SCOPED_TRACE(target.name);
    const RealtimeInstant before = RealtimeNow();
    const RealtimeInstant wanted = before + target.fromNow;
    std::string errors;
    EXPECT_TRUE(SetCapturing(wanted, &errors, target.form, target.heldAgo));
    const RealtimeInstant after = RealtimeNow();
    EXPECT_EQ(errors, "");

    const PrivateSystemBus::SetTimeRequest request = s_bus->LastSetTime();
    EXPECT_EQ(request.calls, ++calls);
    EXPECT_EQ(request.relative, target.form == ClockChangeForm::Offset);
    EXPECT_TRUE(request.interactive);
    // The readings are cut to the microsecond; the request is rounded to it.
    const microseconds elapsed = after - before + 1us;
    const microseconds expected = target.form == ClockChangeForm::Offset
                                      ? wanted - before + target.heldAgo
                                      : wanted.time_since_epoch() + target.heldAgo;
    if (target.form == ClockChangeForm::Offset) {
      EXPECT_LE(request.usecUtc, expected.count());
      EXPECT_GE(request.usecUtc, (expected - elapsed).count());
    } else {
      EXPECT_GE(request.usecUtc, expected.count());
      EXPECT_LE(request.usecUtc, (expected + elapsed).count());
    }
  }
}

TEST_F(TimedatedBackendTest, EachRefusalGivesFalseAndOneLineNamingTheError) {
  struct Refusal {
    const char* name;
    bool ntp;
    const char* authorization;
    std::string line;
  };
  const Refusal refusals[] = {
      {"AutomaticTimeSync", true, "allow",
       "org.freedesktop.timedate1.AutomaticTimeSyncEnabled: Automatic time synchronization is "
       "enabled"},
      {"AuthorizationDenied", false, "deny",
       "org.freedesktop.DBus.Error.AccessDenied: Permission denied"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    ASSERT_TRUE(s_bus->SetNtp(refusal.ntp));
    ASSERT_TRUE(s_bus->SetAuthorization(refusal.authorization));
    const uint32_t calls = s_bus->LastSetTime().calls;
    std::string errors;
    EXPECT_FALSE(SetCapturing(RealtimeNow() + hours(1), &errors));
    EXPECT_EQ(errors, kRefusalPrefix + refusal.line + "\n");
    EXPECT_EQ(s_bus->LastSetTime().calls, calls + 1);
  }
}

TEST(TimedatedBackendWithoutService, NoTimedatedOnTheBusGivesFalse) {
  PrivateSystemBus bus(PrivateSystemBus::Options{.timedated = false});
  ASSERT_TRUE(bus.Ready()) << bus.Error();
  RequirePrivateSystemBus();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      TimedatedClockBackend().SetRealtime(RealtimeNow(), steady_clock::now().time_since_epoch()));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      errors.rfind(std::string(kRefusalPrefix) + "org.freedesktop.DBus.Error.ServiceUnknown: ", 0),
      0u)
      << errors;
  EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
}

TEST(TimedatedBackendWithoutService, NoSystemBusAtAllGivesFalse) {
  ScopedSystemBusAddress nowhere(DeadBusAddress());
  RequirePrivateSystemBus();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      TimedatedClockBackend().SetRealtime(RealtimeNow(), steady_clock::now().time_since_epoch()));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind(kRefusalPrefix, 0), 0u) << errors;
  EXPECT_NE(errors.find("system bus"), std::string::npos) << errors;
  EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
}

// SET from a page to the request timedated receives, through the real clock and
// back end: the stamp's time of day, carried to the nearer day, and moved on by the
// time the answer took to come and to be acted on.
class SetCommandThroughTimedated : public TimedatedBackendTest {
 protected:
  static constexpr milliseconds kRoundTrip{300};

  // Scripts a page whose stamp reads `fromNow` away from the machine's clock, and
  // returns the offset SET should ask for: the service's time when the page arrived
  // (half a second into the stamp's second, plus half the round trip) less the
  // machine's. Both move on alike until the call.
  microseconds ScriptStamp(microseconds fromNow) {
    const RealtimeInstant now = RealtimeNow();
    const RealtimeInstant stamp = floor<seconds>(now + fromNow);
    const hh_mm_ss timeOfDay(stamp - floor<days>(stamp));
    char text[64];
    std::snprintf(text, sizeof text, "<p>%02d:%02d:%02d UTC",
                  static_cast<int>(timeOfDay.hours().count()),
                  static_cast<int>(timeOfDay.minutes().count()),
                  static_cast<int>(timeOfDay.seconds().count()));
    TimePage page =
        FakeTimePageSource::Page(std::u16string(text, text + std::strlen(text)), kRoundTrip);
    page.arrival = clock.MonotonicNow();
    source.script = {page};
    return stamp + milliseconds(500) + kRoundTrip / 2 - now;
  }

  ScopedTimeZone utc{std::string("UTC")};
  RecordingLog log;
  FakeTimePageSource source;
  FakeTimeZone zone{0};
  TimedatedClockBackend backend;
  SystemClock clock{backend};
  TimeCommands commands{log, source, clock, zone};
};

TEST_F(SetCommandThroughTimedated, SetsTheClockByTheStampsOffsetFromNow) {
  // Eleven hours either way: on most hours of the day one of them lies across
  // midnight, on the day before or after the machine's.
  const hours offsets[] = {hours(3), hours(-3), hours(11), hours(-11)};
  for (const hours fromNow : offsets) {
    SCOPED_TRACE(std::to_string(fromNow.count()) + " h");
    const microseconds expected = ScriptStamp(fromNow);
    RequirePrivateSystemBus();
    commands.OnSet();
    ASSERT_GE(log.messages.size(), 3u);
    EXPECT_EQ(log.messages[log.messages.size() - 3], u"Time was successfully synchronized\r\n");
    const PrivateSystemBus::SetTimeRequest request = s_bus->LastSetTime();
    EXPECT_TRUE(request.relative);
    EXPECT_TRUE(request.interactive);
    EXPECT_NEAR(static_cast<double>(request.usecUtc), static_cast<double>(expected.count()), 1e6);
  }
}

TEST_F(SetCommandThroughTimedated, AutomaticTimeSyncMakesSetReportFailure) {
  ScriptStamp(hours(1));
  ASSERT_TRUE(s_bus->SetNtp(true));
  RequirePrivateSystemBus();
  testing::internal::CaptureStderr();
  commands.OnSet();
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages.back(), u"Cannot synchronize the internal clock\r\n");
  EXPECT_EQ(errors, std::string(kRefusalPrefix) +
                        "org.freedesktop.timedate1.AutomaticTimeSyncEnabled: Automatic time "
                        "synchronization is enabled\n");
}

}  // namespace
