// The GET and SET commands and the time query they share.
#pragma once

#include <cstdint>

#include "platform/Clock.h"
#include "platform/TimeZone.h"
#include "sync/ILog.h"
#include "sync/Stamp.h"
#include "sync/TimePageFetch.h"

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
