// SPDX-License-Identifier: MIT
// The dialog procedure hands each message to the object's map. No exception leaves it:
// one that escapes a handler is shown in a message box captioned with the program's name,
// and the window stays open.
#include "ui/win32/Dialog.h"

#include <string>

#include "ui/CommandFailure.h"

// DoModal passes the object through the dialog manager to DialogProc, which ties it to the window
// at WM_INITDIALOG and from then on sends messages through Dispatch to the virtual OnMessage. A
// derived map goes first and can fall back to the base one for start-up, OK and Cancel. The tie
// lasts until WM_NCDESTROY.
const wchar_t* ApplicationName() {
  static const std::wstring name = [] {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring file(path);
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so nothing is erased.
    file.erase(0, file.find_last_of(L"\\/") + 1);
    return file.substr(0, file.find_last_of(L'.'));
  }();
  return name.c_str();
}

INT_PTR CDialog::DoModal() {
  return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_templateId), m_parent,
                         DialogProc, reinterpret_cast<LPARAM>(this));
}

bool CDialog::OnMessage(UINT message, WPARAM wParam, LPARAM /*lParam*/, INT_PTR* result) {
  if (message == WM_INITDIALOG) {
    *result = OnInitDialog();
    return true;
  }
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
    if (LOWORD(wParam) == IDOK) {
      OnOK();
      return true;
    }
    if (LOWORD(wParam) == IDCANCEL) {
      OnCancel();
      return true;
    }
  }
  return false;
}

INT_PTR CDialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  INT_PTR result = FALSE;
  try {
    if (!OnMessage(message, wParam, lParam, &result)) return FALSE;
    return result;
  } catch (...) {
    const char* failure = CommandFailureText();
    // Widens char by char, which keeps ASCII text intact.
    const std::wstring text(failure, failure + std::char_traits<char>::length(failure));
    MessageBoxW(m_hWnd, text.c_str(), ApplicationName(), MB_OK | MB_ICONWARNING);
    return TRUE;
  }
}

INT_PTR CALLBACK CDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    reinterpret_cast<CDialog*>(lParam)->m_hWnd = window;
  }
  auto* dialog = reinterpret_cast<CDialog*>(GetWindowLongPtrW(window, DWLP_USER));
  // Messages such as WM_SETFONT arrive before WM_INITDIALOG, when no object is stored yet.
  if (dialog == nullptr) return FALSE;
  const INT_PTR result = dialog->Dispatch(message, wParam, lParam);
  // Cleared only after Dispatch, so handlers of this last message still have m_hWnd.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, DWLP_USER, 0);
    dialog->m_hWnd = nullptr;
  }
  return result;
}
