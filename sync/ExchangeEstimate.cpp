// SPDX-License-Identifier: MIT
// The service's clock at the page's arrival, by its own instants where it gives them.
#include "sync/ExchangeEstimate.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The service sends each answer at the middle of the second its stamp names (a page
// cut to the second at a random moment would be half a second past it on average).
constexpr nanoseconds kWithinSecond = std::chrono::milliseconds(500);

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
  if (t3 < t2 || t4 < t1) return std::nullopt;
  const seconds sentSecond = std::chrono::floor<seconds>(t3);
  const int64_t secondOfMinute = (sentSecond.count() % 60 + 60) % 60;
  if (secondOfMinute != stampSecond) return std::nullopt;
  const nanoseconds delay = NotNegative((t4 - t1) - (t3 - t2));
  return (t3 - sentSecond) + delay / 2;
}

nanoseconds PastStampAtArrival(const TimePage& page, uint16_t stampSecond) {
  if (page.instants) {
    if (const auto past = PastStampByInstants(*page.instants, page.arrival, stampSecond))
      return *past;
  }
  return PastStampByHalfSecond(page.roundTrip);
}
