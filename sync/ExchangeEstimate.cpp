// SPDX-License-Identifier: MIT
// The service's clock at the page's arrival, by its own instants where it gives them.
#include "sync/ExchangeEstimate.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The service sends each answer at the middle of the second its stamp names (a page
// cut to the second at a random moment would be half a second past it on average).
constexpr nanoseconds kWithinSecond = std::chrono::milliseconds(500);

// A page's instants are the service's word only: bounded before any arithmetic, so that
// no value of theirs can wrap a sum and move the clock by years.
constexpr nanoseconds kDay = std::chrono::hours(24);

// How much longer the service may say it held the request than our exchange took:
// its clock and ours may each run up to 500 ppm off as NTP slews them, and its
// readings and ours are not taken at the very same moments.
nanoseconds HoldAllowance(nanoseconds exchange) {
  return std::chrono::milliseconds(1) + exchange / 1000;
}

// a - b, nothing where it does not fit.
std::optional<nanoseconds> Difference(nanoseconds a, nanoseconds b) {
  nanoseconds::rep d = 0;
  if (__builtin_sub_overflow(a.count(), b.count(), &d)) return std::nullopt;
  return nanoseconds(d);
}

}  // namespace

nanoseconds NotNegative(nanoseconds d) {
  return d < nanoseconds::zero() ? nanoseconds::zero() : d;
}

nanoseconds PastStampByHalfSecond(nanoseconds roundTrip) {
  return kWithinSecond + NotNegative(roundTrip) / 2;
}

std::optional<nanoseconds> PastStampByInstants(const ExchangeInstants& instants,
                                               nanoseconds arrival, uint16_t stampSecond) {
  const nanoseconds t1 = instants.clientSent;
  const nanoseconds t2 = instants.serviceReceived;
  const nanoseconds t3 = instants.serviceSent;
  const nanoseconds t4 = arrival;
  // Ours: the exchange as our own clock timed it.
  const std::optional<nanoseconds> exchange = Difference(t4, t1);
  if (!exchange || *exchange < nanoseconds::zero()) return std::nullopt;
  // The service's: its sending in the stamp's second, its receiving no later and no
  // more than a day earlier, so that the hold below cannot wrap.
  if (t3 < nanoseconds::min() + kDay) return std::nullopt;
  const seconds sentSecond = std::chrono::floor<seconds>(t3);
  const int64_t secondOfMinute = (sentSecond.count() % 60 + 60) % 60;
  if (secondOfMinute != stampSecond) return std::nullopt;
  if (t2 > t3 || t2 < t3 - kDay) return std::nullopt;
  const nanoseconds hold = t3 - t2;
  // A service cannot have held the request much longer than the whole exchange took.
  if (hold > *exchange + HoldAllowance(*exchange)) return std::nullopt;
  const nanoseconds delay = NotNegative(*exchange - hold);
  return (t3 - sentSecond) + delay / 2;
}

nanoseconds PastStampAtArrival(const TimePage& page, uint16_t stampSecond) {
  if (page.instants) {
    if (const auto past = PastStampByInstants(*page.instants, page.arrival, stampSecond))
      return *past;
  }
  return PastStampByHalfSecond(page.roundTrip);
}
