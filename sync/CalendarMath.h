// Proleptic Gregorian date arithmetic on day counts, for moving a clock record
// across midnight, month and year ends.
#pragma once

#include <cstdint>

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1 = January
  unsigned day = 1;    // 1..31
};

bool IsLeapYear(int64_t year);
// Days in the month, 28..31; 0 for a month outside 1..12.
unsigned DaysInMonth(int64_t year, unsigned month);
// True when month lies in 1..12 and day in 1..DaysInMonth.
bool IsValidDate(int64_t year, unsigned month, unsigned day);

// Days since 1970-01-01 (negative before it). The date must be valid.
int64_t DaysFromCivil(const CivilDate& date);
CivilDate CivilFromDays(int64_t days);
// 0 = Sunday .. 6 = Saturday, for a count of days since 1970-01-01.
unsigned DayOfWeekFromDays(int64_t days);
