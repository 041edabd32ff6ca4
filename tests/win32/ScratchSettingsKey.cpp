// SPDX-License-Identifier: MIT
#include "ScratchSettingsKey.h"

#include <windows.h>

// The result is ignored, so an absent key is no failure.
void ScratchSettingsKey::Delete() {
  RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\Quenbrook\\Horvane");
}
