// SPDX-License-Identifier: MIT
// How a later launch asks the running copy's main window to come forward: a message the
// window handles itself, so that a command running there finishes first.
#pragma once

#include <windows.h>

// The message, the same in every process of the session.
UINT ComeForwardMessage();

// Restores `main` when minimised and activates it, or the window it owns that was active
// last (an open setup panel) when that one is still shown.
void BringForward(HWND main);
