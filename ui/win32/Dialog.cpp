// SPDX-License-Identifier: MIT
// The dialog procedure hands each message to the object's map. No exception leaves it:
// one that escapes a handler is shown in a message box captioned with the program's name,
// and the window stays open.
#include "ui/win32/Dialog.h"

#include <string>
#include <vector>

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

namespace {

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

std::wstring TextOf(HWND window) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// A static text just before `control` in tab order: its label.
bool HasLabel(HWND control) {
  HWND before = GetWindow(control, GW_HWNDPREV);
  return before != nullptr && lstrcmpiW(ClassOf(before).c_str(), L"Static") == 0 &&
         (GetWindowLongW(before, GWL_STYLE) & SS_TYPEMASK) <= SS_RIGHT;
}

// As on Linux, a group frame lends its caption (without its mnemonic's '&') to the
// controls inside it as their name. Buttons and static texts are named by their own text.
void NameControlsByTheirGroups(HWND dialog) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT))
    children.push_back(child);
  for (HWND group : children) {
    if (lstrcmpiW(ClassOf(group).c_str(), L"Button") != 0 ||
        (GetWindowLongW(group, GWL_STYLE) & BS_TYPEMASK) != BS_GROUPBOX)
      continue;
    std::wstring caption = TextOf(group);
    std::erase(caption, L'&');
    if (caption.empty()) continue;
    RECT frame{};
    GetWindowRect(group, &frame);
    for (HWND inside : children) {
      const std::wstring kind = ClassOf(inside);
      RECT box{};
      GetWindowRect(inside, &box);
      if (inside == group || lstrcmpiW(kind.c_str(), L"Button") == 0 ||
          lstrcmpiW(kind.c_str(), L"Static") == 0 ||
          !(GetWindowLongW(inside, GWL_STYLE) & WS_TABSTOP) || HasLabel(inside) ||
          box.left < frame.left || box.top < frame.top || box.right > frame.right ||
          box.bottom > frame.bottom)
        continue;
      NameControl(inside, caption.c_str());
    }
  }
}

}  // namespace

void NameControl(HWND control, const wchar_t* name) {
  HWND label = CreateWindowExW(0, L"STATIC", name, WS_CHILD | SS_LEFT | SS_NOPREFIX, 0, 0, 0, 0,
                               GetParent(control), nullptr, GetModuleHandleW(nullptr), nullptr);
  if (label == nullptr) return;
  HWND before = GetWindow(control, GW_HWNDPREV);
  SetWindowPos(label, before != nullptr ? before : HWND_TOP, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

INT_PTR CDialog::DoModal() {
  return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_templateId), m_parent,
                         DialogProc, reinterpret_cast<LPARAM>(this));
}

bool CDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) {
  if (message == WM_INITDIALOG) {
    NameControlsByTheirGroups(m_hWnd);
    *result = OnInitDialog();
    return true;
  }
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
    if (LOWORD(wParam) == IDOK) {
      // The dialog manager makes a push button the default only when it moves the focus
      // there itself (Tab, arrows): on one the mouse gave the focus, Return comes as an
      // IDOK from no control. Return presses the focused button, as on Linux.
      HWND focus = GetFocus();
      if (lParam == 0 && focus != nullptr && IsChild(m_hWnd, focus) &&
          GetDlgCtrlID(focus) != IDOK &&
          (SendMessageW(focus, WM_GETDLGCODE, 0, 0) &
           (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) {
        SendMessageW(m_hWnd, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(focus), BN_CLICKED),
                     reinterpret_cast<LPARAM>(focus));
        *result = TRUE;
        return true;
      }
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
