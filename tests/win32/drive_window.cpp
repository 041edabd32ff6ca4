// SPDX-License-Identifier: MIT
// Drives a running Horvane window from another process, for the window's test:
//   drive_window wait                 waits (20 s at most) for the main window
//   drive_window click ID             presses a button and waits until its command ends
//   drive_window setup INDEX          SETUP, selects entry INDEX, OK; prints the entry the
//                                     panel opened with and whether its logo is shown
//   drive_window spot                 prints the screen position of a point of the main
//                                     window's own background
//   drive_window log                  prints the log panel's text
//   drive_window open-setup           SETUP, and returns with the panel open
//   drive_window logo                 prints the open setup panel's logo control: its
//                                     width and height, the screen position of its top
//                                     left corner (in the screen's pixels), and the panel's
//                                     face colour as R,G,B
//   drive_window cancel-setup INDEX   selects entry INDEX in the open panel, then cancels it
//   drive_window key ID return|enter  gives the focus to control ID of the open setup panel,
//                                     else of the main window, as Tab would, types Return
//                                     (or the keypad's Enter) into the emptied log's
//                                     window and prints what followed:
//                                     "panel open|none, log grew|same, window open|closed"
//   drive_window names [panel]        prints what a screen reader reads (IAccessible): the
//                                     main window's (or open setup panel's) name, then
//                                     each shown control's role and name, in tab order,
//                                     with the hidden label before it, if any
//   drive_window front [panel]        prints whether the main window (or its open setup
//                                     panel) is in front, not minimised
//   drive_window close                closes the main window
//   drive_window live ID TEXT [CLICK-ID AFTER-MS]
//                                     clicks button ID and, until the log shows TEXT (90 s
//                                     at most), asks the window for WM_NULL every 100 ms
//                                     with SMTO_ABORTIFHUNG as the shell's hung-window check
//                                     does, each within 1 s; with CLICK-ID, clicks that
//                                     button with the mouse AFTER-MS after the first, and
//                                     fails should a window open before TEXT. Prints the
//                                     pings, the longest, the time to TEXT and the log's
//                                     length
// Prints what it read to standard output; status 0 on success, 1 when a window is missing.
#include <oleacc.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ui/ClockDialogIds.h"
#include "ui/SetupDialogIds.h"

namespace {

constexpr wchar_t kDialogClass[] = L"#32770";
constexpr int IDC_LOG = ClockDialogIds::IDC_LOG;
constexpr int IDC_SETUP = ClockDialogIds::IDC_SETUP;
constexpr int IDC_CONNECTION_TYPE = SetupDialogIds::IDC_CONNECTION_TYPE;

HWND WaitFor(const auto& find, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (HWND window = find()) return window;
    Sleep(50);
  }
  return nullptr;
}

HWND MainWindow(int seconds = 20) {
  return WaitFor([] { return FindWindowW(kDialogClass, L"Horvane"); }, seconds);
}

// The shown dialog owned by `owner` (the setup panel), if there is one now.
HWND ShownOwnedDialog(HWND owner) {
  HWND found = nullptr;
  for (HWND w = FindWindowExW(nullptr, nullptr, kDialogClass, nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, kDialogClass, nullptr)) {
    if (GetWindow(w, GW_OWNER) == owner && IsWindowVisible(w)) found = w;
  }
  return found;
}

// The dialog owned by `owner`: the setup panel.
HWND OwnedDialog(HWND owner) {
  return WaitFor([owner] { return ShownOwnedDialog(owner); }, 20);
}

LRESULT TextLength(HWND control) {
  return SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
}

// Types Return, or the keypad's Enter (the same key code, marked extended), as input.
void TypeReturn(bool keypad) {
  INPUT keys[2] = {};
  for (INPUT& key : keys) {
    key.type = INPUT_KEYBOARD;
    key.ki.wVk = VK_RETURN;
    key.ki.wScan = 0x1C;
    key.ki.dwFlags = keypad ? KEYEVENTF_EXTENDEDKEY : 0;
  }
  keys[1].ki.dwFlags |= KEYEVENTF_KEYUP;
  SendInput(2, keys, sizeof(INPUT));
}

// What a screen reader is told, through the system's accessibility layer (oleacc, loaded
// here so that the test program needs no more than user32 to link).
class Accessibility {
 public:
  Accessibility()
      : m_ole(LoadLibraryW(L"ole32.dll")),
        m_oleAut(LoadLibraryW(L"oleaut32.dll")),
        m_oleAcc(LoadLibraryW(L"oleacc.dll")) {
    if (auto init = Function<HRESULT(WINAPI*)(LPVOID)>(m_ole, "CoInitialize")) init(nullptr);
  }
  ~Accessibility() {
    for (HMODULE module : {m_oleAcc, m_oleAut, m_ole})
      if (module != nullptr) FreeLibrary(module);
  }

  // The client area's role (its name in ROLE_SYSTEM_* terms) and name of `window`.
  bool Read(HWND window, std::string* role, std::string* name) const {
    auto fromWindow =
        Function<decltype(&AccessibleObjectFromWindow)>(m_oleAcc, "AccessibleObjectFromWindow");
    auto freeString = Function<decltype(&SysFreeString)>(m_oleAut, "SysFreeString");
    if (fromWindow == nullptr || freeString == nullptr) return false;
    IAccessible* object = nullptr;
    if (FAILED(fromWindow(window, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                          reinterpret_cast<void**>(&object))) ||
        object == nullptr)
      return false;
    VARIANT self{};
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    VARIANT roleValue{};
    *role = SUCCEEDED(object->get_accRole(self, &roleValue)) && roleValue.vt == VT_I4
                ? RoleName(roleValue.lVal)
                : "?";
    BSTR text = nullptr;
    name->clear();
    if (object->get_accName(self, &text) == S_OK && text != nullptr) {
      for (const wchar_t* c = text; *c != 0; ++c) name->push_back(*c < 128 ? char(*c) : '?');
      freeString(text);
    }
    object->Release();
    return true;
  }

 private:
  template <typename F>
  static F Function(HMODULE module, const char* name) {
    if (module == nullptr) return nullptr;
    // Through the type of a function of no arguments, which any function's may be cast to.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  }

  static std::string RoleName(LONG role) {
    static const struct {
      LONG role;
      const char* name;
    } kRoles[] = {{ROLE_SYSTEM_CLIENT, "client"},          {ROLE_SYSTEM_DIALOG, "dialog"},
                  {ROLE_SYSTEM_GROUPING, "grouping"},      {ROLE_SYSTEM_GRAPHIC, "graphic"},
                  {ROLE_SYSTEM_STATICTEXT, "static text"}, {ROLE_SYSTEM_TEXT, "text"},
                  {ROLE_SYSTEM_PUSHBUTTON, "push button"}, {ROLE_SYSTEM_COMBOBOX, "combo box"},
                  {ROLE_SYSTEM_WINDOW, "window"}};
    for (const auto& known : kRoles)
      if (known.role == role) return known.name;
    return "role " + std::to_string(role);
  }

  HMODULE m_ole, m_oleAut, m_oleAcc;
};

void PrintText(HWND control, bool line = true) {
  const LRESULT length = SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  SendMessageW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(length));
  for (wchar_t c : text) std::putchar(c < 128 ? static_cast<char>(c) : '?');
  if (line) std::putchar('\n');
}

// The about block's logo: the static control showing a bitmap.
BOOL CALLBACK FindLogo(HWND control, LPARAM lParam) {
  wchar_t name[16] = {};
  GetClassNameW(control, name, 16);
  if (lstrcmpiW(name, L"Static") == 0 &&
      (GetWindowLongW(control, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) {
    *reinterpret_cast<HWND*>(lParam) = control;
    return FALSE;
  }
  return TRUE;
}

// A window owned by `owner` shown now: the setup panel.
bool OwnsShownDialog(HWND owner) {
  for (HWND w = FindWindowExW(nullptr, nullptr, kDialogClass, nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, kDialogClass, nullptr)) {
    if (GetWindow(w, GW_OWNER) == owner && IsWindowVisible(w)) return true;
  }
  return false;
}

std::wstring Text(HWND control) {
  const LRESULT length = SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  SendMessageW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(length));
  return text;
}

// A press and release of the left button over the middle of `control`, as the mouse
// gives them.
void ClickWithMouse(HWND control) {
  RECT r{};
  GetWindowRect(control, &r);
  SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  INPUT input[2] = {};
  input[0].type = input[1].type = INPUT_MOUSE;
  input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, input, sizeof(INPUT));
}

// A command goes on while the window answers, so its end is its last line: against the
// closed port the keyboard's tests give, the connect failure, typed to its line break.
// Waits for that once the log has grown past `before` within a second; at once when not.
void AwaitCommandEnd(HWND log, LRESULT before) {
  if (!WaitFor([&] { return TextLength(log) != before ? log : nullptr; }, 1)) return;
  WaitFor(
      [&] {
        const std::wstring now = Text(log);
        const bool ended = now.find(L"Cannot connect to the server") != std::wstring::npos &&
                           now.size() >= 2 && now.compare(now.size() - 2, 2, L"\r\n") == 0;
        return ended ? log : nullptr;
      },
      60);
}

int Live(HWND main, int id, const std::string& text, int clickId, int clickAfterMs) {
  const std::wstring wanted(text.begin(), text.end());
  HWND log = GetDlgItem(main, IDC_LOG);
  // Posted: it starts the command once this program is already watching.
  PostMessageW(GetDlgItem(main, id), BM_CLICK, 0, 0);
  const ULONGLONG start = GetTickCount64();
  int pings = 0;
  ULONGLONG longest = 0;
  bool clicked = clickId == 0;
  while (GetTickCount64() - start < 90000) {
    const ULONGLONG asked = GetTickCount64();
    DWORD_PTR ignored = 0;
    const bool answered =
        SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &ignored) != 0;
    const ULONGLONG took = GetTickCount64() - asked;
    ++pings;
    longest = std::max(longest, took);
    if (!answered || took > 1000) {
      std::printf("ping %d at %llu ms not answered within 1 s\n", pings, asked - start);
      return 1;
    }
    const std::wstring now = Text(log);
    if (now.find(wanted) != std::wstring::npos) {
      std::printf("%d pings, longest %llu ms; text after %llu ms; log %zu units\n", pings, longest,
                  GetTickCount64() - start, now.size());
      return 0;
    }
    if (!clicked && GetTickCount64() - start >= static_cast<ULONGLONG>(clickAfterMs)) {
      ClickWithMouse(GetDlgItem(main, clickId));
      clicked = true;
    }
    if (clickId != 0 && OwnsShownDialog(main)) {
      std::puts("a window opened during the command");
      return 1;
    }
    Sleep(100);
  }
  std::printf("no \"%s\" in the log after 90 s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  HWND main = MainWindow();
  if (main == nullptr) {
    std::puts("no main window");
    return 1;
  }
  if (command == "wait") return 0;
  if (command == "click" && argc == 3) {
    // Sent, so it returns once the command's handler has.
    HWND button = GetDlgItem(main, std::atoi(argv[2]));
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_NORMAL, 60000, &ignored);
    PrintText(GetDlgItem(main, IDC_LOG));
    return 0;
  }
  if (command == "open-setup" || command == "setup") {
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(IDC_SETUP, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(main, IDC_SETUP)));
  }
  HWND setup = nullptr;
  if (command == "open-setup" || command == "setup" || command == "cancel-setup" ||
      command == "logo" || ((command == "front" || command == "names") && argc == 3)) {
    setup = OwnedDialog(main);
    if (setup == nullptr) {
      std::puts("no setup panel");
      return 1;
    }
  }
  if (command == "open-setup") return 0;
  if (command == "cancel-setup" && argc == 3) {
    SendMessageW(GetDlgItem(setup, IDC_CONNECTION_TYPE), CB_SETCURSEL, std::atoi(argv[2]), 0);
    PostMessageW(setup, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);  // Escape
    WaitFor([setup] { return IsWindow(setup) ? nullptr : setup; }, 10);
    return IsWindow(setup) ? 1 : 0;
  }
  if (command == "key" && (argc == 4 || argc == 5)) {
    HWND dialog = ShownOwnedDialog(main);
    if (dialog == nullptr) dialog = main;
    const bool inPanel = dialog != main;
    HWND control = GetDlgItem(dialog, std::atoi(argv[2]));
    if (control == nullptr) {
      std::puts("no such control");
      return 1;
    }
    HWND log = GetDlgItem(main, IDC_LOG);
    SetForegroundWindow(dialog);
    if (argc == 5 && std::string(argv[4]) == "click") {
      // The mouse gives the focus, and presses what it clicks.
      SendMessageW(log, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
      const LRESULT clickedFrom = TextLength(log);
      ClickWithMouse(control);
      // What the click pressed has run to its end before the key comes.
      AwaitCommandEnd(log, clickedFrom);
    } else {
      // The dialog manager moves the focus (and the default button with it), as Tab does.
      SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
    }
    // Emptied first, so that a command's lines show even when they repeat the last one's.
    SendMessageW(log, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    const LRESULT logBefore = TextLength(log);
    TypeReturn(std::string(argv[3]) == "enter");
    // Until something follows, 1 s at most (Wine hands a key over within milliseconds);
    // a command's log ends with its last line.
    const auto changed = [&] {
      return !IsWindow(main) || (inPanel ? !IsWindow(dialog) : ShownOwnedDialog(main) != nullptr) ||
             TextLength(log) != logBefore;
    };
    WaitFor([&] { return changed() ? main : nullptr; }, 1);
    if (IsWindow(main) && !inPanel) AwaitCommandEnd(log, logBefore);
    if (IsWindow(main)) {
      DWORD_PTR ignored = 0;
      SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &ignored);
    }
    std::printf("panel %s, log %s, window %s\n",
                IsWindow(main) && ShownOwnedDialog(main) != nullptr ? "open" : "none",
                IsWindow(main) && TextLength(log) != logBefore ? "grew" : "same",
                IsWindow(main) ? "open" : "closed");
    return 0;
  }
  if (command == "names") {
    HWND dialog = setup != nullptr ? setup : main;
    const Accessibility accessibility;
    std::string role, name;
    if (!accessibility.Read(dialog, &role, &name)) {
      std::puts("no accessible object");
      return 1;
    }
    std::printf("%s: %s\n", role.c_str(), name.c_str());
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
      if (!IsWindowVisible(child)) continue;
      if (!accessibility.Read(child, &role, &name)) role = "unreadable", name.clear();
      std::printf("%s: %s", role.c_str(), name.c_str());
      // A hidden static text just before it: the label Windows names it by.
      HWND before = GetWindow(child, GW_HWNDPREV);
      wchar_t kind[16] = {};
      if (before != nullptr) GetClassNameW(before, kind, 16);
      if (before != nullptr && !IsWindowVisible(before) && lstrcmpiW(kind, L"Static") == 0) {
        std::printf(" (label: ");
        PrintText(before, false);
        std::printf(")");
      }
      std::putchar('\n');
    }
    return 0;
  }
  if (command == "logo") {
    // In the screen's pixels, not in those of 96 dots per inch.
    SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    HWND logo = nullptr;
    EnumChildWindows(setup, FindLogo, reinterpret_cast<LPARAM>(&logo));
    if (logo == nullptr) {
      std::puts("no logo");
      return 1;
    }
    RECT box{};
    GetWindowRect(logo, &box);
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    std::printf("%ld %ld %ld %ld %d,%d,%d\n", box.right - box.left, box.bottom - box.top, box.left,
                box.top, GetRValue(face), GetGValue(face), GetBValue(face));
    return 0;
  }
  if (command == "setup" && argc == 3) {
    HWND combo = GetDlgItem(setup, IDC_CONNECTION_TYPE);
    HWND logo = nullptr;
    EnumChildWindows(setup, FindLogo, reinterpret_cast<LPARAM>(&logo));
    const bool logoShown =
        logo != nullptr && SendMessageW(logo, STM_GETIMAGE, IMAGE_BITMAP, 0) != 0;
    std::printf("opened with %d, logo %s\n",
                static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0)),
                logoShown ? "shown" : "missing");
    SendMessageW(combo, CB_SETCURSEL, std::atoi(argv[2]), 0);
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(GetDlgItem(setup, IDOK), BM_CLICK, 0, 0, SMTO_NORMAL, 10000, &ignored);
    // The panel ends, and the main window reads the setting again.
    WaitFor([setup] { return IsWindow(setup) ? nullptr : setup; }, 10);
    return IsWindow(setup) ? 1 : 0;
  }
  if (command == "spot") {
    // Left of SETUP, above the log: only the window's own background is drawn there.
    POINT spot{2, 2};
    ClientToScreen(main, &spot);
    std::printf("%ld %ld\n", spot.x, spot.y);
    return 0;
  }
  if (command == "log") {
    PrintText(GetDlgItem(main, IDC_LOG));
    return 0;
  }
  if (command == "front") {
    // Activation across processes arrives as a message: give it a moment.
    HWND wanted = setup != nullptr ? setup : main;
    const bool front = WaitFor(
        [main, wanted] {
          return GetForegroundWindow() == wanted && !IsIconic(main) ? wanted : nullptr;
        },
        3);
    if (front) {
      std::puts("front");
    } else {
      wchar_t name[64] = {};
      HWND active = GetForegroundWindow();
      GetClassNameW(active, name, 64);
      std::printf("behind %p %ls\n", static_cast<void*>(active), name);
    }
    return 0;
  }
  if (command == "live" && (argc == 4 || argc == 6)) {
    return Live(main, std::atoi(argv[2]), argv[3], argc == 6 ? std::atoi(argv[4]) : 0,
                argc == 6 ? std::atoi(argv[5]) : 0);
  }
  if (command == "close") {
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return 0;
  }
  return 2;
}
