// SPDX-License-Identifier: MIT
// Where the service's clock stood, relative to the stamp's second, when its page came in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "sync/TimePageSource.h"

// d, or zero where d is negative: a span of time no estimate lets run backwards.
std::chrono::nanoseconds NotNegative(std::chrono::nanoseconds d);

// How far past the start of the stamp's second the service's clock stood at the page's
// arrival, in nanoseconds (positive: past it). From our own service's instants when the
// page carries them and they belong to it (PastStampByInstants), else by the half
// second rule (PastStampByHalfSecond). `stampSecond` is the stamp's second of the minute.
std::chrono::nanoseconds PastStampAtArrival(const TimePage& page, uint16_t stampSecond);

// Any server: it sends at the middle of the second its stamp names, and the answer's
// way back is half the smallest round trip the connection saw:
//   500 ms + roundTrip / 2     (a negative round trip counts 0)
std::chrono::nanoseconds PastStampByHalfSecond(std::chrono::nanoseconds roundTrip);

// Our own service, from this exchange alone, as NTP reckons it. The terms, each in
// nanoseconds:
//   t1 = instants.clientSent        the request left us          (monotonic clock)
//   t2 = instants.serviceReceived   the service had the request  (its UTC since 1970)
//   t3 = instants.serviceSent       the page left the service    (its UTC since 1970)
//   t4 = arrival                    the page came in             (monotonic clock)
//   delay = (t4 - t1) - (t3 - t2)   the network's round trip of this exchange, the
//                                   service's hold taken out; never negative (a
//                                   negative one counts 0)
//   result = (t3 - the start of t3's second) + delay / 2
// The service's clock at t4 is then t4 + offset, offset = ((t2 - t1) + (t3 - t4)) / 2
// as NTP writes it: positive when the service's clock reads ahead of ours. The page
// is stamped with t3's second, so the result lies past the stamp, not past t3.
// Nothing when the instants cannot be this page's: t3's second of the minute is not
// `stampSecond`, t3 lies before t2 or more than a day after it, t4 before t1, or the
// hold t3 - t2 is longer than the exchange t4 - t1 (by more than 1 ms and a thousandth
// of it, which two clocks' rates and readings may differ by). Whatever the service
// says, the result then lies in [0, 1 s + (t4 - t1) / 2]: no later than its second
// allows, plus at most half our own exchange; nothing in it can overflow.
std::optional<std::chrono::nanoseconds> PastStampByInstants(const ExchangeInstants& instants,
                                                            std::chrono::nanoseconds arrival,
                                                            uint16_t stampSecond);
