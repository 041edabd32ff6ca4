// SPDX-License-Identifier: MIT
// SET end to end: the real fetch from our own time service on 127.0.0.1, the real
// stamp work and conversion, and a clock back end that records what it would set.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "http/HttpTimePageSource.h"
#include "platform/SystemClock.h"
#include "platform/TimeZone.h"
#include "support/KeepingTimePageSource.h"
#include "support/LoopbackHttpServer.h"
#include "support/RecordingClockBackend.h"
#include "support/RecordingLog.h"
#include "support/RefusedStamps.h"
#include "sync/ExchangeEstimate.h"
#include "sync/ProgressLog.h"
#include "sync/Stamp.h"
#include "sync/StampClock.h"
#include "sync/TimeCommands.h"
#include "timed/Listener.h"
#include "timed/TimeService.h"

namespace {

using namespace std::chrono_literals;

// A log that types nothing but lets the real typing time pass.
class PacedLog final : public ILog {
 public:
  std::vector<std::u16string> messages;
  void Clear() override { messages.clear(); }
  void AppendLog(std::u16string message) override {
    SleepPause(ProgressLog::kTypingPause * static_cast<int64_t>(message.size()));
    messages.push_back(std::move(message));
  }
};

// The real fetch, keeping the page it hands SET.
using KeepingSource = KeepingTimePageSource<HttpTimePageSource>;

class SetEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    UniqueFd listener = OpenListener({"127.0.0.1", 0}, 64, &error);
    ASSERT_TRUE(listener.Valid()) << error;
    ASSERT_TRUE(m_service.Start(std::move(listener), &error)) << error;
  }

  // Runs SET once against the service and expects one clock call.
  void RunSet(ILog& log) {
    HttpTimePageSource source("127.0.0.1", m_service.Port());
    TimeCommands(log, source, m_clock, m_zone).OnSet();
    ASSERT_EQ(m_backend.calls.size(), 1u);
  }

  // Runs SET against the service through `ours` until a page of its own comes, and
  // expects SET to have reckoned by its four instants; *pastStamp is what they gave.
  void SetByTheInstants(ILog& log, KeepingSource& ours, std::chrono::nanoseconds* pastStamp);

  TimeService m_service;
  RecordingClockBackend m_backend;
  SystemClock m_clock{m_backend};
  SystemTimeZone m_zone;
};

void ExpectSynchronized(const std::vector<std::u16string>& messages) {
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[0], u"Connecting to the server...\r\n");
  EXPECT_EQ(messages[1], u"Time was successfully retrieved from the server:");
  EXPECT_EQ(messages[2].substr(messages[2].size() - 4), u" UTC");
  EXPECT_EQ(messages[5], u"Time was successfully synchronized\r\n");
}

// The clock is set to the service's time at the instant of the call, although the
// answer comes half a second after its stamp's second began and seconds of typing
// pass before the call.
TEST_F(SetEndToEnd, SetsTheClockToTheServicesTimeDespiteTheTyping) {
  PacedLog log;
  ASSERT_NO_FATAL_FAILURE(RunSet(log));
  ExpectSynchronized(log.messages);
  // Loopback delay and scheduling are the only error left: milliseconds. The
  // uncompensated rule would be seconds late here.
  EXPECT_LT(std::chrono::abs(m_backend.calls[0].Error()), 100ms)
      << "error " << m_backend.calls[0].Error().count() << " us";
}

TEST_F(SetEndToEnd, ReportsTheTimeHandedToTheClock) {
  RecordingLog log;
  ASSERT_NO_FATAL_FAILURE(RunSet(log));
  ExpectSynchronized(log.messages);
  // "Time after" names the local hour, minute and second of the instant handed over.
  const std::time_t set = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(m_backend.calls[0].target));
  std::tm local{};
  localtime_r(&set, &local);
  char expected[32];
  std::snprintf(expected, sizeof expected, "Time after: %02d:%02d:%02d\r\n", local.tm_hour,
                local.tm_min, local.tm_sec);
  EXPECT_EQ(log.messages[7], std::u16string(expected, expected + std::strlen(expected)));
}

// How far the time of day SET handed the clock lies from what the rule `pastStamp`
// gives for this page at the same instant: the stamp's second, plus `pastStamp` at the
// page's arrival, plus what passed from there to the call's heldAt. Zero when SET
// reckoned by that rule.
std::chrono::microseconds FromRule(const RecordingClockBackend::Call& call, const TimePage& page,
                                   std::chrono::nanoseconds pastStamp) {
  using namespace std::chrono;
  const SYSTEMTIME utc = ParseStampClock(ExtractStamp(page.text).stamp);
  const nanoseconds expected = hours(utc.wHour) + minutes(utc.wMinute) + seconds(utc.wSecond) +
                               pastStamp + (call.heldAt - page.arrival);
  const nanoseconds handed = call.target.time_since_epoch() % days(1);
  nanoseconds apart = (handed - expected) % days(1);
  if (apart > hours(12)) apart -= days(1);
  if (apart < -hours(12)) apart += days(1);
  return round<microseconds>(apart);
}

void SetEndToEnd::SetByTheInstants(ILog& log, KeepingSource& ours,
                                   std::chrono::nanoseconds* pastStamp) {
  TimeCommands(log, ours, m_clock, m_zone).OnSet();
  ASSERT_FALSE(m_backend.calls.empty());
  ASSERT_TRUE(ours.page.instants.has_value());
  const uint16_t second = ParseStampClock(ExtractStamp(ours.page.text).stamp).wSecond;
  const auto byInstants = PastStampByInstants(*ours.page.instants, ours.page.arrival, second);
  ASSERT_TRUE(byInstants.has_value());
  EXPECT_EQ(FromRule(m_backend.calls.back(), ours.page, *byInstants).count(), 0);
  *pastStamp = *byInstants;
}

// Against our service SET reckons from the four instants of the exchange; against a
// plain server, which says none, by the half second rule as before.
TEST_F(SetEndToEnd, ReckonsByTheServicesInstantsAndElseByTheHalfSecond) {
  RecordingLog log;
  KeepingSource ours("127.0.0.1", m_service.Port());
  std::chrono::nanoseconds byInstants{0};
  ASSERT_NO_FATAL_FAILURE(SetByTheInstants(log, ours, &byInstants));
  EXPECT_NE(byInstants, PastStampByHalfSecond(ours.page.roundTrip));

  LoopbackHttpServer plain(LoopbackHttpServer::Reply::Http(200, "<p>12:34:56 UTC</p>"));
  KeepingSource theirs("127.0.0.1", plain.Port());
  const size_t callsBefore = m_backend.calls.size();
  TimeCommands(log, theirs, m_clock, m_zone).OnSet();
  ASSERT_EQ(m_backend.calls.size(), callsBefore + 1);
  EXPECT_FALSE(theirs.page.instants.has_value());
  EXPECT_EQ(
      FromRule(m_backend.calls.back(), theirs.page, PastStampByHalfSecond(theirs.page.roundTrip))
          .count(),
      0);
}

// Where the kernel refuses its stamps (qemu-user, gVisor, some container runtimes), to
// the client and to the service alike, SET still reckons by the four instants, each
// now its taker's own reading: the clock is set within half this exchange's round trip
// of the true time, as no split of that round trip between its two ways can put it
// further. The margin is for the clocks' readings around the call.
class SetWithoutStamps : public SetEndToEnd, public ::testing::WithParamInterface<StampRefusal> {
 protected:
  // In place before the service starts, so that it has no stamp either.
  RefusedStamps m_refused{GetParam()};
};

TEST_P(SetWithoutStamps, SetsTheClockWithinHalfTheRoundTrip) {
  RecordingLog log;
  KeepingSource ours("127.0.0.1", m_service.Port());
  std::chrono::nanoseconds byInstants{0};
  ASSERT_NO_FATAL_FAILURE(SetByTheInstants(log, ours, &byInstants));

  const ExchangeInstants& instants = *ours.page.instants;
  const std::chrono::nanoseconds delay =
      (ours.page.arrival - instants.clientSent) - (instants.serviceSent - instants.serviceReceived);
  const auto error = m_backend.calls.back().Error();
  EXPECT_LE(std::chrono::abs(error), delay / 2 + 5ms)
      << "error " << error.count() << " us, round trip " << delay.count() << " ns";
  EXPECT_FALSE(RefusedStamps::Spun());
  if (GetParam() == StampRefusal::Option) {
    EXPECT_EQ(RefusedStamps::ErrorQueueReads(), 0);
    EXPECT_EQ(RefusedStamps::Peeks(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, SetWithoutStamps,
                         ::testing::Values(StampRefusal::Option, StampRefusal::Nothing),
                         [](const ::testing::TestParamInfo<StampRefusal>& info) {
                           return info.param == StampRefusal::Option ? "OptionRefused"
                                                                     : "NothingStamped";
                         });

}  // namespace
