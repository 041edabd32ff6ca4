// SPDX-License-Identifier: MIT
// Input taken off the queue while a step waits is kept, not dispatched; what reaches the
// window's procedure without the queue (a click sent to a button, a close request sent
// from the title bar or another program) is kept by Filter. Both go to one list, so
// that they are posted again in the order they came. Posted messages come off the
// queue before input does, so the held ones run before anything typed after the
// command.
#include "ui/win32/CommandHold.h"

#include <exception>
#include <thread>

#include "sync/ProgressLog.h"
#include "ui/ServedSteps.h"
#include "ui/win32/ComeForward.h"

namespace {

CommandHold* g_running = nullptr;

// Taken off the queue: keys, and the pointer over a window's own area (the title bar's
// pointer input still moves and sizes the window).
bool IsQueuedInput(UINT message) {
  return (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
         (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST);
}

// Reaching the window's procedure: a button's click, a close request, a come-forward.
bool IsHeldRequest(UINT message, WPARAM wParam) {
  switch (message) {
    case WM_COMMAND:
      return HIWORD(wParam) == BN_CLICKED;
    case WM_CLOSE:
      return true;
    case WM_SYSCOMMAND:
      return (wParam & 0xFFF0) == SC_CLOSE;
    default:
      return message != 0 && message == ComeForwardMessage();
  }
}

// The pointer as the window under it would set it now, without waiting for it to move.
void RefreshPointer() {
  POINT at{};
  if (!GetCursorPos(&at)) return;
  const HWND under = WindowFromPoint(at);
  if (under == nullptr || GetWindowThreadProcessId(under, nullptr) != GetCurrentThreadId()) return;
  const LRESULT hit = SendMessageW(under, WM_NCHITTEST, 0, MAKELPARAM(at.x, at.y));
  SendMessageW(under, WM_SETCURSOR, reinterpret_cast<WPARAM>(under),
               MAKELPARAM(static_cast<WORD>(hit), WM_MOUSEMOVE));
}

// A manual-reset event, closed with the object.
class Event {
 public:
  Event() : m_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (m_handle != nullptr) CloseHandle(m_handle);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return m_handle; }

 private:
  HANDLE m_handle;
};

}  // namespace

CommandHold::CommandHold(HWND window) : m_window(window), m_busy(LoadCursorW(nullptr, IDC_WAIT)) {
  g_running = this;
  RefreshPointer();
}

CommandHold::~CommandHold() {
  g_running = nullptr;
  for (const MSG& held : m_held) PostMessageW(held.hwnd, held.message, held.wParam, held.lParam);
  if (m_quit) PostQuitMessage(static_cast<int>(m_quitCode));
  RefreshPointer();
}

CommandHold* CommandHold::Running() {
  return g_running;
}

bool CommandHold::Filter(HWND window, UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) {
  if (message == WM_SETCURSOR && LOWORD(lParam) == HTCLIENT) {
    SetCursor(m_busy);
    SetWindowLongPtrW(window, DWLP_MSGRESULT, TRUE);
    *result = TRUE;
    return true;
  }
  if (!IsHeldRequest(message, wParam)) return false;
  MSG held{};
  held.hwnd = window;
  held.message = message;
  held.wParam = wParam;
  held.lParam = lParam;
  m_held.push_back(held);
  SetWindowLongPtrW(window, DWLP_MSGRESULT, 0);
  *result = TRUE;
  return true;
}

void CommandHold::Serve(HANDLE ended, std::chrono::steady_clock::time_point until) {
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        m_quit = true;
        m_quitCode = message.wParam;
      } else if (IsQueuedInput(message.message)) {
        m_held.push_back(message);
      } else {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    DWORD wait = INFINITE;
    if (ended != nullptr) {
      if (WaitForSingleObject(ended, 0) == WAIT_OBJECT_0) return;
    } else {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return;
      wait = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    MsgWaitForMultipleObjectsEx(ended != nullptr ? 1 : 0, &ended, wait, QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
}

void RunServed(const std::function<void()>& call) {
  CommandHold* hold = CommandHold::Running();
  const Event ended;
  if (hold == nullptr || ended.get() == nullptr) {
    call();
    return;
  }
  std::exception_ptr failure;
  std::thread helper([&] {
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
    }
    SetEvent(ended.get());
  });
  try {
    hold->Serve(ended.get());
  } catch (...) {
    // Nothing the helper uses may go before it has ended.
    helper.join();
    throw;
  }
  helper.join();
  if (failure) std::rethrow_exception(failure);
}

void ServedPause(std::chrono::milliseconds duration) {
  CommandHold* hold = CommandHold::Running();
  if (hold == nullptr) {
    SleepPause(duration);
    return;
  }
  hold->Serve(nullptr, std::chrono::steady_clock::now() + duration);
}
