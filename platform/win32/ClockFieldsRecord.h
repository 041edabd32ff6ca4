// SPDX-License-Identifier: MIT
// Between the core's clock record and the system's fields of the same order.
#pragma once

#include "platform/SystemTime.h"
#include "platform/win32/WinApi.h"

inline SYSTEMTIME RecordOf(const win32::ClockFields& f) {
  return SYSTEMTIME{f.year, f.month,  f.dayOfWeek, f.day,
                    f.hour, f.minute, f.second,    f.milliseconds};
}

inline win32::ClockFields FieldsOf(const SYSTEMTIME& st) {
  return {st.wYear, st.wMonth,  st.wDayOfWeek, st.wDay,
          st.wHour, st.wMinute, st.wSecond,    st.wMilliseconds};
}
