// SPDX-License-Identifier: MIT
// The main window's template and control numbers, the same for every window layer (and in
// res/clock_dialog.json).
#pragma once

struct ClockDialogIds {
  static constexpr int IDD = 102;  // IDD_CLOCK_DIALOG
  static constexpr int IDI_APP = 128;
  static constexpr int IDC_LOG = 1000;
  static constexpr int IDC_GET = 1004;
  static constexpr int IDC_SET = 1005;
  static constexpr int IDC_SETUP = 1006;
};
