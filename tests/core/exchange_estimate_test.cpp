// SPDX-License-Identifier: MIT
// Where the service's clock stood past the stamp's second at the page's arrival: by the
// service's four instants when they belong to the page, else by the half second rule.
#include "sync/ExchangeEstimate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/ServiceInstants.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The page's second: 1798160583 s since 1970 is 01:03:03 UTC, second 3 of its minute.
constexpr nanoseconds kSecond = 1798160583s;
constexpr uint16_t kStampSecond = 3;

TEST(PastStampAtArrival, TakesTheFourInstantsWhenTheyBelongToThePage) {
  struct Case {
    const char* name;
    nanoseconds t1, t2, t3, t4;  // t1 and t4 monotonic; t2 and t3 the service's UTC
    uint16_t stampSecond;
    nanoseconds roundTrip;
    std::optional<nanoseconds> byInstants;  // nothing: the half second rule
  };
  // Monotonic instants near 1000 s; the service's near kSecond.
  const nanoseconds m = 1000s;
  const Case cases[] = {
      // Sent 0.5 s into its second, 1 ms each way: the page left 0.5 s past the stamp
      // and was 1 ms on its way.
      {"symmetric ways", m, kSecond - 499ms, kSecond + 500ms, m + 1001ms, kStampSecond, 0ns,
       500ms + 1ms},
      // The service's hold does not count as network: 1 ms out, 3 ms back gives
      // a delay of 4 ms, half of it taken for the way back.
      {"asymmetric ways", m, kSecond - 499ms, kSecond + 500ms, m + 1003ms, kStampSecond, 0ns,
       502ms},
      {"a late sender says so", m, kSecond - 499ms, kSecond + 731'000'123ns,
       m + 1230'000'123ns + 2ms, kStampSecond, 0ns, 731'000'123ns + 1ms},
      {"the round trip of the connection is not used", m, kSecond - 499ms, kSecond + 500ms,
       m + 1001ms, kStampSecond, 40ms, 501ms},
      {"a negative delay counts 0", m, kSecond - 499ms, kSecond + 500ms, m + 998ms, kStampSecond,
       0ns, 500ms},
      {"instants of another second fall back", m, kSecond - 499ms, kSecond + 1500ms, m + 2002ms,
       kStampSecond, 4ms, std::nullopt},
      {"sent before received falls back", m, kSecond + 501ms, kSecond + 500ms, m + 2ms,
       kStampSecond, 4ms, std::nullopt},
      {"arrived before sent falls back", m, kSecond - 499ms, kSecond + 500ms, m - 1ns, kStampSecond,
       4ms, std::nullopt},
      // A hostile page: before these were bounded, the first row asked SET for +117 years.
      {"a receiving instant at the far end of the range falls back", m, -9'223'372'035s,
       kSecond + 500ms, m + 1001ms, kStampSecond, 4ms, std::nullopt},
      {"the earliest receiving instant falls back", m, nanoseconds::min(), kSecond + 500ms,
       m + 1001ms, kStampSecond, 4ms, std::nullopt},
      {"received more than a day before sent falls back", m, kSecond + 500ms - 24h - 1ns,
       kSecond + 500ms, m + 1001ms, kStampSecond, 4ms, std::nullopt},
      {"a hold longer than the exchange falls back", m, kSecond - 10s, kSecond + 500ms, m + 1001ms,
       kStampSecond, 4ms, std::nullopt},
      {"a hold longer than the exchange by the clocks' allowance still counts", m,
       kSecond + 500ms - 1001ms - 2ms, kSecond + 500ms, m + 1001ms, kStampSecond, 4ms, 500ms},
      {"the earliest sending instant falls back", m, nanoseconds::min(), nanoseconds::min(),
       m + 1001ms, 0, 4ms, std::nullopt},
      {"an exchange that does not fit the clock falls back", nanoseconds::min(), kSecond - 499ms,
       kSecond + 500ms, nanoseconds::max(), kStampSecond, 4ms, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimePage page;
    page.status = FetchStatus::Fetched;
    page.arrival = c.t4;
    page.roundTrip = c.roundTrip;
    page.instants = ExchangeInstants{c.t1, c.t2, c.t3};
    EXPECT_EQ(PastStampByInstants(*page.instants, c.t4, c.stampSecond), c.byInstants);
    EXPECT_EQ(PastStampAtArrival(page, c.stampSecond),
              c.byInstants.value_or(PastStampByHalfSecond(c.roundTrip)));
  }
}

// Whatever a page says, the result lies within its second and half our own exchange.
TEST(PastStampAtArrival, NoInstantsMoveItBeyondWhatTheStampAllows) {
  const nanoseconds edges[] = {nanoseconds::min(),
                               nanoseconds::min() + 1ns,
                               -9'223'372'035s,
                               -1ns,
                               0ns,
                               kSecond - 1ns,
                               kSecond,
                               kSecond + 999'999'999ns,
                               kSecond + 24h,
                               nanoseconds::max() - 1ns,
                               nanoseconds::max()};
  const nanoseconds m = 1000s;
  for (const nanoseconds exchange : {nanoseconds(0), nanoseconds(1ms), nanoseconds(30s)}) {
    for (const nanoseconds t2 : edges) {
      for (const nanoseconds t3 : edges) {
        SCOPED_TRACE(testing::Message()
                     << t2.count() << " " << t3.count() << " " << exchange.count());
        const std::optional<nanoseconds> past =
            PastStampByInstants(ExchangeInstants{m, t2, t3}, m + exchange, kStampSecond);
        if (!past) continue;
        EXPECT_GE(*past, 0ns);
        EXPECT_LT(*past, 1s + exchange / 2);
      }
    }
  }
}

// Any other server: half a second past the stamp and half the round trip, as before.
TEST(PastStampAtArrival, WithoutInstantsTakesTheHalfSecondRule) {
  TimePage page;
  page.status = FetchStatus::Fetched;
  page.arrival = 1000s;
  using Row = std::pair<nanoseconds, nanoseconds>;  // round trip, how far past the stamp
  for (const auto& [roundTrip, past] :
       {Row{0ns, 500ms}, Row{3ms, 501'500us}, Row{-5ms, 500ms}, Row{1'999'999ns, 500'999'999ns}}) {
    page.roundTrip = roundTrip;
    EXPECT_EQ(PastStampByHalfSecond(roundTrip), past);
    EXPECT_EQ(PastStampAtArrival(page, 0), past);
  }
}

// What the service writes, the client reads back to the nanosecond; nothing else.
TEST(ServiceInstant, ReadsBackWhatIsWrittenAndNothingElse) {
  EXPECT_EQ(FormatServiceInstant(1798160583, 500'000'123), "1798160583.500000123");
  EXPECT_EQ(FormatServiceInstant(1798160583, 7, 12), "001798160583.000000007");
  EXPECT_EQ(FormatServiceInstant(-1, 500'000'000, 12), "-00000000001.500000000");
  for (const auto& [seconds, fraction] :
       {std::pair{int64_t{1798160583}, 500'000'123L}, std::pair{int64_t{0}, 0L},
        std::pair{int64_t{-1}, 5L}, std::pair{int64_t{9'000'000'000}, 999'999'999L}}) {
    for (int width : {0, 12}) {
      EXPECT_EQ(ParseServiceInstant(FormatServiceInstant(seconds, fraction, width)),
                std::chrono::seconds(seconds) + nanoseconds(fraction));
    }
  }
  EXPECT_EQ(ParseServiceInstant(" 12.000000001\r\n"), 12s + 1ns);
  for (const char* bad :
       {"", "12", "12.5", "12.0000000001", ".000000001", "1x.000000000", "12.00000000x",
        "--1.000000000", "+1.000000000", "1234567890123456.000000000", "253402300799.000000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseServiceInstant(bad), std::nullopt);
  }
}

}  // namespace
