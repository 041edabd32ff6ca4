// SPDX-License-Identifier: MIT
#include "ui/win32/ComeForward.h"

UINT ComeForwardMessage() {
  static const UINT message = RegisterWindowMessageW(L"com.quenbrook.Horvane.ComeForward");
  return message;
}

void BringForward(HWND main) {
  if (IsIconic(main)) ShowWindow(main, SW_RESTORE);
  const HWND popup = GetLastActivePopup(main);
  SetForegroundWindow(IsWindowVisible(popup) ? popup : main);
}
