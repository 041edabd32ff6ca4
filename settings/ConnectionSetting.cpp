// SPDX-License-Identifier: MIT
// Reads and writes the stored connection type in the current user's registry.
#include "settings/ConnectionSetting.h"

uint32_t ConnectionSetting::ReadConnectionType() const {
  IRegistry& registry = m_registry;
  HKEY key = nullptr;
  uint8_t buffer[4] = {0, 0, 0, 0};
  DWORD type = 0;
  DWORD size = sizeof buffer;
  uint32_t number = 0;

  if (registry.RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_ALL_ACCESS, &key) ==
      ERROR_SUCCESS) {
    // The type is not examined: a shorter value of any type fills the low bytes of
    // the zeroed buffer, and a longer one fails the query and counts as missing.
    if (registry.RegQueryValueExW(key, kConnectionTypeValue, nullptr, &type, buffer, &size) ==
        ERROR_SUCCESS) {
      number = uint32_t(buffer[0]) | uint32_t(buffer[1]) << 8 | uint32_t(buffer[2]) << 16 |
               uint32_t(buffer[3]) << 24;
    }
  }
  if (key != nullptr) registry.RegCloseKey(key);
  return number;
}

void ConnectionSetting::StoreConnectionType(uint32_t value) const {
  IRegistry& registry = m_registry;
  HKEY key = nullptr;

  bool open = registry.RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_ALL_ACCESS,
                                     &key) == ERROR_SUCCESS;
  if (!open) {
    DWORD disposition = 0;
    open = registry.RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, nullptr,
                                    REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                    &disposition) == ERROR_SUCCESS;
  }
  if (open) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                              uint8_t(value >> 24)};
    registry.RegSetValueExW(key, kConnectionTypeValue, 0, REG_DWORD, bytes, sizeof bytes);
  }
  if (key != nullptr) registry.RegCloseKey(key);
}
