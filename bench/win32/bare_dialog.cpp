// SPDX-License-Identifier: MIT
// The yardstick of the Windows start-up benchmark: a bare dialog of the main window's
// size from a template, run by the system's dialog manager, doing nothing else.
#include <windows.h>

namespace {

INT_PTR CALLBACK BareProc(HWND window, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
  if (message == WM_INITDIALOG) return TRUE;
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(window, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

}  // namespace

int main() {
  return static_cast<int>(
      DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), nullptr, BareProc, 0));
}
