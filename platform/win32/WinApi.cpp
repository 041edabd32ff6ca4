// SPDX-License-Identifier: MIT
// The one file of the Windows back ends that sees <windows.h>'s records.
#include "platform/win32/WinApi.h"

#include <windows.h>

#include <cstring>

namespace {

// Passes registry, clock and time zone calls to Win32, converting between the system's records and
// the plain ones callers use. Registry calls go straight through and hand back the system's result
// code. Setting the clock does its date arithmetic first, then holds the time-change privilege
// just for the system call. The size checks below back the pointer cast and the name copies.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 both ways");
static_assert(sizeof(SYSTEMTIME) == sizeof(win32::ClockFields), "same fields, same order");

// Reinterprets the pointer without copying, so the text stays the caller's and null stays null.
const wchar_t* Wide(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}

SYSTEMTIME ToSystem(const win32::ClockFields& f) {
  return SYSTEMTIME{f.year, f.month,  f.dayOfWeek, f.day,
                    f.hour, f.minute, f.second,    f.milliseconds};
}

win32::ClockFields FromSystem(const SYSTEMTIME& st) {
  return {st.wYear, st.wMonth,  st.wDayOfWeek, st.wDay,
          st.wHour, st.wMinute, st.wSecond,    st.wMilliseconds};
}

// The right to change the system time, enabled for as long as the object lives and then
// put back as it was. A token without the right leaves it off, and the clock call then
// fails with ERROR_PRIVILEGE_NOT_HELD.
class SystemTimePrivilege {
 public:
  // Each step that fails leaves m_adjusted false, so the destructor restores nothing and closes
  // the token if one was opened. AdjustTokenPrivileges records in m_previous just what it changed:
  // a privilege that was already enabled gives a count of zero, and stays enabled afterwards.
  SystemTimePrivilege() {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &m_token)) {
      m_token = nullptr;
      return;
    }
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, SE_SYSTEMTIME_NAME, &wanted.Privileges[0].Luid)) return;
    DWORD size = sizeof m_previous;
    m_adjusted = AdjustTokenPrivileges(m_token, FALSE, &wanted, sizeof m_previous, &m_previous,
                                       &size) != FALSE;
  }
  ~SystemTimePrivilege() {
    if (m_adjusted) AdjustTokenPrivileges(m_token, FALSE, &m_previous, 0, nullptr, nullptr);
    if (m_token != nullptr) CloseHandle(m_token);
  }
  SystemTimePrivilege(const SystemTimePrivilege&) = delete;
  SystemTimePrivilege& operator=(const SystemTimePrivilege&) = delete;

 private:
  HANDLE m_token = nullptr;
  TOKEN_PRIVILEGES m_previous{};
  bool m_adjusted = false;
};

}  // namespace

namespace win32 {

int32_t OpenKey(HKEY root, const char16_t* subKey, uint32_t options, uint32_t access, HKEY* key) {
  return ::RegOpenKeyExW(root, Wide(subKey), options, access, key);
}

int32_t QueryValue(HKEY key, const char16_t* valueName, uint32_t* type, uint8_t* data,
                   uint32_t* size) {
  // DWORD is unsigned long, a different type from uint32_t, hence the locals. The size goes in as
  // the buffer's capacity in bytes and is copied back whatever the result, so on ERROR_MORE_DATA
  // the caller learns the size needed.
  DWORD systemType = type != nullptr ? *type : 0;
  DWORD systemSize = size != nullptr ? *size : 0;
  const LONG result = ::RegQueryValueExW(key, Wide(valueName), nullptr, &systemType, data,
                                         size != nullptr ? &systemSize : nullptr);
  if (type != nullptr) *type = systemType;
  if (size != nullptr) *size = systemSize;
  return result;
}

int32_t CreateKey(HKEY root, const char16_t* subKey, uint32_t options, uint32_t access, HKEY* key,
                  uint32_t* disposition) {
  DWORD systemDisposition = 0;
  const LONG result = ::RegCreateKeyExW(root, Wide(subKey), 0, nullptr, options, access, nullptr,
                                        key, &systemDisposition);
  if (disposition != nullptr) *disposition = systemDisposition;
  return result;
}

int32_t SetValue(HKEY key, const char16_t* valueName, uint32_t type, const uint8_t* data,
                 uint32_t size) {
  return ::RegSetValueExW(key, Wide(valueName), 0, type, data, size);
}

int32_t CloseKey(HKEY key) {
  return ::RegCloseKey(key);
}

ClockFields LocalTimeNow() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  return FromSystem(st);
}

uint32_t SetLocalTime(const ClockFields& local, int64_t since) {
  // Moved on as a count of 100 ns since 1601, which carries into the date.
  const SYSTEMTIME record = ToSystem(local);
  FILETIME at{};
  if (!SystemTimeToFileTime(&record, &at)) return ERROR_INVALID_PARAMETER;
  ULARGE_INTEGER ticks{};
  ticks.LowPart = at.dwLowDateTime;
  ticks.HighPart = at.dwHighDateTime;
  // A negative shift counts as zero. 23:59:59.900 moved on by 2,500,000 units (250 ms) becomes
  // 00:00:00.150 of the next day.
  ticks.QuadPart += static_cast<uint64_t>(since > 0 ? since : 0);
  at.dwLowDateTime = ticks.LowPart;
  at.dwHighDateTime = ticks.HighPart;
  SYSTEMTIME moved{};
  if (!FileTimeToSystemTime(&at, &moved)) return ERROR_INVALID_PARAMETER;

  // Must be a named object: a temporary would be destroyed at the semicolon, before the clock
  // call.
  const SystemTimePrivilege privilege;
  if (::SetLocalTime(&moved)) return ERROR_SUCCESS;
  // The error code is read before the privilege's destructor runs, whose own system calls could
  // overwrite it.
  return GetLastError();
}

uint32_t GetTimeZoneInformation(ZoneRecord* zone) {
  TIME_ZONE_INFORMATION tzi{};
  const DWORD result = ::GetTimeZoneInformation(&tzi);
  zone->bias = tzi.Bias;
  zone->standardBias = tzi.StandardBias;
  zone->daylightBias = tzi.DaylightBias;
  zone->standardDate = FromSystem(tzi.StandardDate);
  zone->daylightDate = FromSystem(tzi.DaylightDate);
  // Both name arrays hold 32 UTF-16 units, so the whole array is copied, terminator included.
  std::memcpy(zone->standardName, tzi.StandardName, sizeof zone->standardName);
  std::memcpy(zone->daylightName, tzi.DaylightName, sizeof zone->daylightName);
  return result;
}

}  // namespace win32
