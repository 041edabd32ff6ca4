// SPDX-License-Identifier: MIT
#include "app/win32/SingleInstance.h"

#include <algorithm>

#include "ui/win32/ComeForward.h"

namespace {

std::wstring ExecutablePath(HANDLE process) {
  wchar_t path[MAX_PATH * 2] = {};
  DWORD size = static_cast<DWORD>(std::size(path));
  if (!QueryFullProcessImageNameW(process, 0, path, &size)) return {};
  return std::wstring(path, size);
}

struct Search {
  const std::wstring* path;
  HWND found = nullptr;
};

// A top-level window, shown and owned by no other, of a process run from the same path
// (letter case ignored).
BOOL CALLBACK Consider(HWND window, LPARAM lParam) {
  auto* search = reinterpret_cast<Search*>(lParam);
  if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  if (processId == GetCurrentProcessId()) return TRUE;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return TRUE;
  const std::wstring path = ExecutablePath(process);
  CloseHandle(process);
  if (CompareStringOrdinal(path.c_str(), static_cast<int>(path.size()), search->path->c_str(),
                           static_cast<int>(search->path->size()), TRUE) != CSTR_EQUAL) {
    return TRUE;
  }
  search->found = window;
  return FALSE;
}

}  // namespace

std::wstring SingleInstance::LockName(const std::wstring& executablePath) {
  std::wstring name = executablePath;
  std::replace(name.begin(), name.end(), L'\\', L'/');
  return name;
}

SingleInstance::SingleInstance() : m_path(ExecutablePath(GetCurrentProcess())) {
  if (m_path.empty()) return;
  m_mutex = CreateMutexW(nullptr, TRUE, LockName(m_path).c_str());
  m_existed = m_mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

SingleInstance::~SingleInstance() {
  if (m_mutex != nullptr) CloseHandle(m_mutex);
}

bool SingleInstance::HandOver() {
  if (!m_existed) return false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Search search{&m_path};
    EnumWindows(Consider, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) {
      // The running copy comes forward itself, once a command it runs has returned; this
      // launch, which may set the foreground, lets it. One that does not answer is
      // brought forward from here.
      DWORD processId = 0;
      GetWindowThreadProcessId(search.found, &processId);
      AllowSetForegroundWindow(processId);
      DWORD_PTR ignored = 0;
      if (!SendMessageTimeoutW(search.found, ComeForwardMessage(), 0, 0, SMTO_ABORTIFHUNG,
                               kComeForwardWaitMs, &ignored)) {
        BringForward(search.found);
      }
      return true;
    }
    const HANDLE thread = GetCurrentThread();
    const int priority = GetThreadPriority(thread);
    SetThreadPriority(thread, THREAD_PRIORITY_IDLE);
    Sleep(kAttemptPauseMs);
    SetThreadPriority(thread, priority);
  }
  return false;
}
