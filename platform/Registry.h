// SPDX-License-Identifier: MIT
// The registry: keys and typed values of the current user, kept in a hive file.
#pragma once

#include <cstdint>
#include <filesystem>

using LONG = int32_t;
using DWORD = uint32_t;
// The system's own name of the key handle type, which the Windows build shares.
struct HKEY__;  // NOLINT(bugprone-reserved-identifier)
using HKEY = HKEY__*;

// The one root this program uses; a handle is a number, as the system's are.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001));

inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_MORE_DATA = 234;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;

inline constexpr DWORD KEY_ALL_ACCESS = 0xF003F;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;

// The five registry operations, with the platform's argument lists. Every result
// is ERROR_SUCCESS or an error code; a handle returned by an open or create stays
// valid until RegCloseKey.
class IRegistry {
 public:
  virtual ~IRegistry() = default;
  virtual LONG RegOpenKeyExW(HKEY root, const char16_t* subKey, DWORD options, DWORD access,
                             HKEY* result) = 0;
  // *size: in, the buffer's size in bytes; out, the value's size. A value longer
  // than the buffer gives ERROR_MORE_DATA.
  virtual LONG RegQueryValueExW(HKEY key, const char16_t* valueName, DWORD* reserved, DWORD* type,
                                uint8_t* data, DWORD* size) = 0;
  virtual LONG RegCreateKeyExW(HKEY root, const char16_t* subKey, DWORD reserved, char16_t* cls,
                               DWORD options, DWORD access, void* security, HKEY* result,
                               DWORD* disposition) = 0;
  virtual LONG RegSetValueExW(HKEY key, const char16_t* valueName, DWORD reserved, DWORD type,
                              const uint8_t* data, DWORD size) = 0;
  virtual LONG RegCloseKey(HKEY key) = 0;
};
