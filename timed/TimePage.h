// SPDX-License-Identifier: MIT
// The time page the service answers with, and the instant at which it is sent.
#pragma once

#include <ctime>
#include <string>

// The page for the Universal Time second utcSecond (seconds since 1970-01-01 UTC):
// a short HTML page whose first "UTC" stands right behind "HH:MM:SS ", itself
// right behind a ">", with the date in front. Plain ASCII, well under 1024 bytes, and of
// one length for every second of the years 1000 to 9999 (the service announces the
// length before it writes the page).
std::string TimePage(time_t utcSecond);

// The page for the second of `sent`, which also says, behind the stamp's marker, the
// instant `sent` itself to the nanosecond (see platform/ServiceInstants.h): the instant
// the page leaves the service. Of one length for every instant of the years 1000 to 9999.
std::string TimePage(const timespec& sent);

// Writes the pages TimePage(sent) writes, each second's page made once and only its
// sending instant written anew within the second, and the Date field of the answers:
// for a thread that sends thousands of pages a second. One per thread.
class TimePageWriter {
 public:
  // The page of a sending in `utcSecond`, its instant still to be written, appended to
  // out; where in out the instant goes. With WriteInstant: TimePage(sent).
  size_t Append(std::string& out, time_t utcSecond);
  // Writes the instant `sent` where Append said (its second the page's).
  static void WriteInstant(char* at, const timespec& sent);
  // The HTTP Date of `utcSecond`, "Sun, 03 Jan 2027 09:01:31 GMT".
  const std::string& HttpDate(time_t utcSecond);

 private:
  bool m_pageMade = false, m_dateMade = false;
  time_t m_pageSecond = 0, m_dateSecond = 0;
  std::string m_page;
  size_t m_instantAt = 0;
  std::string m_date;
};

// The next instant at or after now whose fractional second is .500 (on the clock the
// half seconds are counted on, see timed/PageClock.h).
// It lies less than one second ahead of now.
timespec NextHalfSecond(const timespec& now);

// Nanoseconds from a to b (negative when b is earlier).
long long NanosecondsBetween(const timespec& a, const timespec& b);
