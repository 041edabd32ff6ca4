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
//   drive_window front [panel]        prints whether the main window (or its open setup
//                                     panel) is in front, not minimised
//   drive_window close                closes the main window
// Prints what it read to standard output; status 0 on success, 1 when a window is missing.
#include <windows.h>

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

// The dialog owned by `owner`: the setup panel.
HWND OwnedDialog(HWND owner) {
  return WaitFor(
      [owner] {
        HWND found = nullptr;
        for (HWND w = FindWindowExW(nullptr, nullptr, kDialogClass, nullptr); w != nullptr;
             w = FindWindowExW(nullptr, w, kDialogClass, nullptr)) {
          if (GetWindow(w, GW_OWNER) == owner && IsWindowVisible(w)) found = w;
        }
        return found;
      },
      20);
}

void PrintText(HWND control) {
  const LRESULT length = SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  SendMessageW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(length));
  for (wchar_t c : text) std::putchar(c < 128 ? static_cast<char>(c) : '?');
  std::putchar('\n');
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
      command == "logo" || (command == "front" && argc == 3)) {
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
  if (command == "close") {
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return 0;
  }
  return 2;
}
