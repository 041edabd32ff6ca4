// SPDX-License-Identifier: MIT
// The GET and SET commands and the time query they share. Everything they have to
// say goes to the log, one message per line, in the order the user reads it.
#include "sync/TimeCommands.h"

#include <chrono>
#include <string>

#include "sync/ExchangeEstimate.h"
#include "sync/StampClock.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr char16_t kConnecting[] = u"Connecting to the server...\r\n";
constexpr char16_t kSessionFailed[] = u"Cannot start the Internet Session";
constexpr char16_t kConnectFailed[] = u"Cannot connect to the server: ";
constexpr char16_t kReadFailed[] = u"Cannot read the data.\r\n";
constexpr char16_t kCheckConnection[] = u"Check the Internet connection and try again";
constexpr char16_t kStampInvalid[] = u"Received Date/Time stamp is not valid";
constexpr char16_t kRetrieved[] = u"Time was successfully retrieved from the server:";
constexpr char16_t kRule[] = u"---------------------------------";
constexpr char16_t kSynchronizing[] = u"Synchronizing...";
constexpr char16_t kSynchronized[] = u"Time was successfully synchronized\r\n";
constexpr char16_t kBefore[] = u"Time before: ";
constexpr char16_t kAfter[] = u"Time after: ";
constexpr char16_t kCannotSynchronize[] = u"Cannot synchronize the internal clock\r\n";

constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kHalfDayMs = kMsPerDay / 2;

struct Query {
  StampResult stamp;
  TimePage page;  // the fetch's timing, for the estimate of SET
};

Query RunQuery(ILog& log, ITimePageSource& source, int32_t accessType) {
  log.Clear();
  log.AppendLog(kConnecting);
  Query query;
  query.page = source.FetchTimePage(accessType);
  switch (query.page.status) {
    case FetchStatus::SessionFailed:
      log.AppendLog(kSessionFailed);
      return query;
    case FetchStatus::ConnectFailed:
      log.AppendLog(kConnectFailed + source.HostName() + u"\r\n");
      return query;
    case FetchStatus::ReadFailed:
      log.AppendLog(kReadFailed);
      log.AppendLog(kCheckConnection);
      return query;
    case FetchStatus::Fetched:
      break;
  }
  query.stamp = ExtractStamp(query.page.text);
  if (!query.stamp.found) {
    log.AppendLog(kStampInvalid);
  } else if (query.stamp.reportable) {
    log.AppendLog(kRetrieved);
    log.AppendLog(query.stamp.stamp);
  }
  return query;
}

// "%02d" of an unsigned 16-bit field: at least two digits, all of them when more.
std::u16string TwoDigits(uint16_t value) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  if (digits.size() < 2) digits.insert(digits.begin(), u'0');
  return digits;
}

std::u16string ClockReport(const char16_t* label, const SYSTEMTIME& st) {
  return label + TwoDigits(st.wHour) + u':' + TwoDigits(st.wMinute) + u':' + TwoDigits(st.wSecond) +
         u"\r\n";
}

std::chrono::year_month_day DateOf(const SYSTEMTIME& st) {
  return {std::chrono::year{st.wYear}, std::chrono::month{st.wMonth}, std::chrono::day{st.wDay}};
}

int64_t MsOfDay(const SYSTEMTIME& st, bool withMilliseconds) {
  return ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * int64_t{1000} +
         (withMilliseconds ? st.wMilliseconds : 0);
}

}  // namespace

ServiceTimeEstimate EstimateServiceTime(const SYSTEMTIME& stamped, const SYSTEMTIME& before,
                                        nanoseconds arrival, nanoseconds roundTrip,
                                        nanoseconds now) {
  return EstimateServiceTimeAfter(stamped, before, PastStampByHalfSecond(roundTrip), arrival, now);
}

ServiceTimeEstimate EstimateServiceTimeAfter(const SYSTEMTIME& stamped, const SYSTEMTIME& before,
                                             nanoseconds pastStamp, nanoseconds arrival,
                                             nanoseconds now) {
  const nanoseconds late = NotNegative(pastStamp) + NotNegative(now - arrival);
  const milliseconds lateMs = std::chrono::floor<milliseconds>(late);
  // The device's milliseconds say nothing about the service's time.
  const int64_t estimateMs = MsOfDay(stamped, false) + lateMs.count();
  // Never negative: the time of day is in range and `late` is not negative.
  int64_t dayShift = estimateMs / kMsPerDay;
  const int64_t msOfDay = estimateMs - dayShift * kMsPerDay;

  // before carries the same date as stamped, so only the day shift and the times of
  // day differ.
  const int64_t fromDevice = dayShift * kMsPerDay + msOfDay - MsOfDay(before, true);
  if (fromDevice > kHalfDayMs) --dayShift;
  if (fromDevice < -kHalfDayMs) ++dayShift;

  ServiceTimeEstimate estimate{stamped, now - (late - lateMs)};
  SYSTEMTIME& local = estimate.local;
  if (dayShift != 0) {
    const std::chrono::sys_days day =
        std::chrono::sys_days(DateOf(stamped)) + std::chrono::days(dayShift);
    const std::chrono::year_month_day date(day);
    local.wYear = static_cast<uint16_t>(static_cast<int>(date.year()));
    local.wMonth = static_cast<uint16_t>(static_cast<unsigned>(date.month()));
    local.wDay = static_cast<uint16_t>(static_cast<unsigned>(date.day()));
    local.wDayOfWeek = static_cast<uint16_t>(std::chrono::weekday(day).c_encoding());
  }
  local.wHour = static_cast<uint16_t>(msOfDay / 3'600'000);
  local.wMinute = static_cast<uint16_t>(msOfDay / 60'000 % 60);
  local.wSecond = static_cast<uint16_t>(msOfDay / 1000 % 60);
  local.wMilliseconds = static_cast<uint16_t>(msOfDay % 1000);
  return estimate;
}

TimeCommands::TimeCommands(ILog& log, ITimePageSource& source, IClock& clock, ITimeZone& zone)
    : m_log(log), m_source(source), m_clock(clock), m_zone(zone) {}

StampResult TimeCommands::QueryTimeStamp(int32_t accessType) {
  return RunQuery(m_log, m_source, accessType).stamp;
}

void TimeCommands::OnSet() {
  const Query query = RunQuery(m_log, m_source, INTERNET_OPEN_TYPE_DIRECT);
  if (!query.stamp.found) return;

  // Parsed whether or not it was reported: the report test guards only the log.
  const SYSTEMTIME utc = ParseStampClock(query.stamp.stamp);
  SYSTEMTIME local;
  m_clock.GetLocalTime(&local);
  const SYSTEMTIME before = local;
  UtcToLocalClock(utc, &local, m_zone);

  m_log.AppendLog(kRule);
  m_log.AppendLog(kSynchronizing);

  // A field read as 0 for want of a digit would set the clock near midnight and
  // call it success; such a stamp is a time the clock cannot take.
  if (!StampHoldsTimeOfDay(query.stamp.stamp)) {
    m_log.AppendLog(kCannotSynchronize);
    return;
  }

  // Now is read as late as possible: the typing above is part of the delay. Only a
  // record the clock can take is moved on by the estimate; any other goes as
  // computed and is refused there.
  nanoseconds heldAt = m_clock.MonotonicNow();
  if (IsSettableClockRecord(local)) {
    // Our own service says when it had the request and sent the page; any other
    // server is taken to send at the middle of its second.
    const ServiceTimeEstimate estimate = EstimateServiceTimeAfter(
        local, before, PastStampAtArrival(query.page, local.wSecond), query.page.arrival, heldAt);
    local = estimate.local;
    heldAt = estimate.heldAt;
  }
  if (!m_clock.SetLocalTime(&local, heldAt)) {
    m_log.AppendLog(kCannotSynchronize);
    return;
  }
  m_log.AppendLog(kSynchronized);
  m_log.AppendLog(ClockReport(kBefore, before));
  m_log.AppendLog(ClockReport(kAfter, local));
}

void TimeCommands::OnGet(int32_t accessType) {
  QueryTimeStamp(accessType);
}
