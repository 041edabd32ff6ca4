// SPDX-License-Identifier: MIT
// The stored connection type: how GET reaches the internet.
#pragma once

#include <cstdint>

#include "platform/Registry.h"

// HKEY_CURRENT_USER\SOFTWARE\Quenbrook\Horvane, value "ConnectionType" (REG_DWORD):
// 0 direct connection, any other number the system's proxy settings.
inline constexpr const char16_t* kSettingsKeyPath = u"SOFTWARE\\Quenbrook\\Horvane";
inline constexpr const char16_t* kConnectionTypeValue = u"ConnectionType";

// The one setting in the current user's registry. Callers know nothing of the key
// or the value; the registry must outlive the object.
class ConnectionSetting {
 public:
  explicit ConnectionSetting(IRegistry& registry) : m_registry(registry) {}

  // The stored number, or 0 when the key or the value cannot be read.
  uint32_t ReadConnectionType() const;
  // Writes the number, creating the key when it is missing; failures are silent.
  void StoreConnectionType(uint32_t value) const;

 private:
  IRegistry& m_registry;
};
