// SPDX-License-Identifier: MIT
// Each operation is the system's own; the roots, access masks and value types have the
// system's numbers already. A class name or security attributes are never asked for.
#include "platform/win32/WinRegistry.h"

#include "platform/win32/WinApi.h"

LONG WinRegistry::RegOpenKeyExW(HKEY root, const char16_t* subKey, DWORD options, DWORD access,
                                HKEY* result) {
  return win32::OpenKey(root, subKey, options, access, result);
}

LONG WinRegistry::RegQueryValueExW(HKEY key, const char16_t* valueName, DWORD* /*reserved*/,
                                   DWORD* type, uint8_t* data, DWORD* size) {
  return win32::QueryValue(key, valueName, type, data, size);
}

LONG WinRegistry::RegCreateKeyExW(HKEY root, const char16_t* subKey, DWORD /*reserved*/,
                                  char16_t* cls, DWORD options, DWORD access, void* security,
                                  HKEY* result, DWORD* disposition) {
  if (cls != nullptr || security != nullptr) return ERROR_INVALID_PARAMETER;
  return win32::CreateKey(root, subKey, options, access, result, disposition);
}

LONG WinRegistry::RegSetValueExW(HKEY key, const char16_t* valueName, DWORD /*reserved*/,
                                 DWORD type, const uint8_t* data, DWORD size) {
  return win32::SetValue(key, valueName, type, data, size);
}

LONG WinRegistry::RegCloseKey(HKEY key) {
  return win32::CloseKey(key);
}
