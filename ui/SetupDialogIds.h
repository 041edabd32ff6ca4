// SPDX-License-Identifier: MIT
// The setup panel's template, bitmap and control numbers, the same for every window
// layer (and in res/setup_dialog.json).
#pragma once

struct SetupDialogIds {
  static constexpr int IDD = 103;  // IDD_SETUP
  static constexpr int IDB_LOGO = 131;
  static constexpr int IDC_CONNECTION_TYPE = 1007;
};
