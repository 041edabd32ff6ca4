// Day counts from and to dates, by the era-of-400-years method: exact for every
// year, no tables and no loops.
#include "sync/CalendarMath.h"

namespace {

// Floor division, so that dates before 1970 and before year 0 come out right.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

bool IsLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned DaysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

bool IsValidDate(int64_t year, unsigned month, unsigned day) {
  return day >= 1 && day <= DaysInMonth(year, month);
}

int64_t DaysFromCivil(const CivilDate& date) {
  // Counting years from March puts the leap day at the end of the year.
  const int64_t y = static_cast<int64_t>(date.year) - (date.month <= 2 ? 1 : 0);
  const int64_t era = FloorDiv(y, 400);
  const int64_t yearOfEra = y - era * 400;                                           // 0..399
  const int64_t m = date.month > 2 ? date.month - 3 : date.month + 9;                // 0 = March
  const int64_t dayOfYear = (153 * m + 2) / 5 + static_cast<int64_t>(date.day) - 1;  // 0..365
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t dayOfEra = z - era * 146097;  // 0..146096
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0..399
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;  // 0 = March
  CivilDate date;
  date.day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  date.year = yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

unsigned DayOfWeekFromDays(int64_t days) {
  // 1970-01-01 was a Thursday.
  return static_cast<unsigned>(days + 4 - FloorDiv(days + 4, 7) * 7);
}
