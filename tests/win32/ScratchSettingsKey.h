// SPDX-License-Identifier: MIT
// The settings' key of the current user's registry (of the throw-away Wine prefix),
// deleted with everything under it before and after a test.
#pragma once

class ScratchSettingsKey {
 public:
  ScratchSettingsKey() { Delete(); }
  ~ScratchSettingsKey() { Delete(); }
  ScratchSettingsKey(const ScratchSettingsKey&) = delete;
  ScratchSettingsKey& operator=(const ScratchSettingsKey&) = delete;

 private:
  static void Delete();
};
