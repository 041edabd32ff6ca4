// SPDX-License-Identifier: MIT
// The application: the one-copy check, then the main window run modally until it closes.
// Seen by the start-up without <windows.h>.
#pragma once

#include "ui/win32/WindowServices.h"

// Process status of a launch that handed over to the running copy (255 as its parent
// sees it), and of a run that ended with the main window.
inline constexpr int kHandedOverStatus = -1;
inline constexpr int kNormalStatus = 0;

// The whole run over `services`, which outlive it; returns the process status.
int RunClockApp(IWindowServices& services);
