// SPDX-License-Identifier: MIT
// A command's blocking steps without a frozen window, on the Win32 message loop: while a
// step waits (the fetch and the clock's change on a helper thread, the typing's pauses
// on the clock), the window's thread goes on taking its messages. Paints, the system's
// pings (the shell's hung-window check among them) and every message sent from
// elsewhere are answered; keys, pointer input over the window's area, button clicks,
// close requests and a later launch's come-forward are held and posted again in the
// order they came once the command has returned, so no command starts inside another.
// The pointer shows busy over the window meanwhile. The title bar still moves and sizes
// the window; its close box's request is held like the rest.
#pragma once

#include <windows.h>

#include <chrono>
#include <vector>

// Lives for one command, on the window's thread; one at a time.
class CommandHold {
 public:
  // The command's window; the pointer shows busy over it from now on.
  explicit CommandHold(HWND window);
  // The command has returned: what was held is posted again in the order it came, and
  // the pointer is put back.
  ~CommandHold();
  CommandHold(const CommandHold&) = delete;
  CommandHold& operator=(const CommandHold&) = delete;

  // The running command's hold; nullptr between commands.
  static CommandHold* Running();

  // For the window's own procedure: true, with the result, for a message the hold takes
  // (held for later, or the busy pointer); false for one the window handles as ever.
  bool Filter(HWND window, UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result);

  // Takes the thread's messages as above until `ended` is signalled (when given) or
  // `until` has come (when no event is given).
  void Serve(HANDLE ended, std::chrono::steady_clock::time_point until = {});

 private:
  HWND m_window;
  HCURSOR m_busy;
  std::vector<MSG> m_held;
  bool m_quit = false;  // WM_QUIT came meanwhile, with this code
  WPARAM m_quitCode = 0;
};
