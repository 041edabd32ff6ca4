// SPDX-License-Identifier: MIT
// The GET and SET commands and the time query they share.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/Clock.h"
#include "platform/TimeZone.h"
#include "sync/ILog.h"
#include "sync/Stamp.h"
#include "sync/TimePageSource.h"

// The service's local time at a monotonic instant.
struct ServiceTimeEstimate {
  SYSTEMTIME local;                 // to the whole millisecond
  std::chrono::nanoseconds heldAt;  // the monotonic instant at which it was exactly `local`
};

// The service's local time at the monotonic instant `now`, from a page whose stamp
// names the second `stamped`. Instants in nanoseconds on IClock::MonotonicNow's clock:
//   stamped              the stamp's second, local time of day on the device's date
//                        (every field in range; wMilliseconds ignored)
//   + PastStampByHalfSecond(roundTrip)   the half second rule (sync/ExchangeEstimate.h):
//                        sent at the middle of the second, half the round trip back
//   + (now - arrival)    since the page's bytes arrived (counts 0 if negative)
// Every term moves the time on; none can move it back. The date follows the carry
// and then, if that lands more than half a day from the device's reading `before`
// (same date as `stamped`), moves one day towards it: a time of day near midnight
// belongs to the nearer day. The fraction of a millisecond is not lost: `local` is
// cut to the millisecond and heldAt lies that fraction before now.
ServiceTimeEstimate EstimateServiceTime(const SYSTEMTIME& stamped, const SYSTEMTIME& before,
                                        std::chrono::nanoseconds arrival,
                                        std::chrono::nanoseconds roundTrip,
                                        std::chrono::nanoseconds now);

// The same with the first two terms given as one, `pastStamp`: how far past the start
// of the stamp's second the service's clock stood at `arrival` (see ExchangeEstimate.h;
// negative counts 0). SET takes it from the service's own instants where the page
// carries them.
ServiceTimeEstimate EstimateServiceTimeAfter(const SYSTEMTIME& stamped, const SYSTEMTIME& before,
                                             std::chrono::nanoseconds pastStamp,
                                             std::chrono::nanoseconds arrival,
                                             std::chrono::nanoseconds now);

class TimeCommands {
 public:
  TimeCommands(ILog& log, ITimePageSource& source, IClock& clock, ITimeZone& zone);

  // Clears the log, fetches the page with the given access type, cuts out the
  // stamp and reports it. found is false after a failed fetch.
  StampResult QueryTimeStamp(int32_t accessType);
  // SET: the query over a direct connection, then the clock.
  void OnSet();
  // GET: the query alone; the clock is never touched.
  void OnGet(int32_t accessType);

 private:
  ILog& m_log;
  ITimePageSource& m_source;
  IClock& m_clock;
  ITimeZone& m_zone;
};
