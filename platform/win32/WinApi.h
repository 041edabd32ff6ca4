// SPDX-License-Identifier: MIT
// The Win32 calls of the Windows back ends, in plain types. <windows.h> declares its own
// records and constants under the names the core gives its own (SYSTEMTIME, DWORD,
// ERROR_SUCCESS, ...), so no file sees both: WinApi.cpp alone sees the system's, and the
// back ends reach the system through these.
#pragma once

#include <cstdint>

struct HKEY__;  // the system's key handle type, the same in the core's registry

namespace win32 {

// The registry calls (RegOpenKeyExW, RegQueryValueExW, RegCreateKeyExW, RegSetValueExW,
// RegCloseKey); results are its error codes (0 success).
int32_t OpenKey(HKEY__* root, const char16_t* subKey, uint32_t options, uint32_t access,
                HKEY__** key);
int32_t QueryValue(HKEY__* key, const char16_t* valueName, uint32_t* type, uint8_t* data,
                   uint32_t* size);
int32_t CreateKey(HKEY__* root, const char16_t* subKey, uint32_t options, uint32_t access,
                  HKEY__** key, uint32_t* disposition);
int32_t SetValue(HKEY__* key, const char16_t* valueName, uint32_t type, const uint8_t* data,
                 uint32_t size);
int32_t CloseKey(HKEY__* key);

// A clock record's eight fields, in the system record's order.
struct ClockFields {
  uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};

// GetLocalTime.
ClockFields LocalTimeNow();

// Sets the local clock to `local` moved on by `since` (100 ns units, not negative), with
// the right to change the system time enabled for the call and put back after it. 0 when
// the clock took it, else the system's error code (ERROR_PRIVILEGE_NOT_HELD when the
// process may not change the time).
uint32_t SetLocalTime(const ClockFields& local, int64_t since);

// The fields of the zone record the core keeps.
struct ZoneRecord {
  int32_t bias = 0;
  char16_t standardName[32] = {};
  ClockFields standardDate{};
  int32_t standardBias = 0;
  char16_t daylightName[32] = {};
  ClockFields daylightDate{};
  int32_t daylightBias = 0;
};

// GetTimeZoneInformation: its result, and the record.
uint32_t GetTimeZoneInformation(ZoneRecord* zone);

}  // namespace win32
