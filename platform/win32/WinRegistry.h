// SPDX-License-Identifier: MIT
// The registry of Windows itself: the current user's keys, as regedit shows them.
#pragma once

#include "platform/Registry.h"

// Passes calls on to the win32 wrappers and returns their status as it comes, keeping no state, so
// the caller must give a key it opened or created to RegCloseKey.
class WinRegistry final : public IRegistry {
 public:
  LONG RegOpenKeyExW(HKEY root, const char16_t* subKey, DWORD options, DWORD access,
                     HKEY* result) override;
  LONG RegQueryValueExW(HKEY key, const char16_t* valueName, DWORD* reserved, DWORD* type,
                        uint8_t* data, DWORD* size) override;
  // A non-null cls or security returns ERROR_INVALID_PARAMETER before the system is asked, leaving
  // result and disposition unwritten.
  LONG RegCreateKeyExW(HKEY root, const char16_t* subKey, DWORD reserved, char16_t* cls,
                       DWORD options, DWORD access, void* security, HKEY* result,
                       DWORD* disposition) override;
  LONG RegSetValueExW(HKEY key, const char16_t* valueName, DWORD reserved, DWORD type,
                      const uint8_t* data, DWORD size) override;
  LONG RegCloseKey(HKEY key) override;
};
