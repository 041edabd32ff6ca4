// SPDX-License-Identifier: MIT
// One running copy per executable: a named mutex made from the executable's path marks
// the running copy, and a later launch brings that copy's window forward instead.
#pragma once

#include <windows.h>

#include <string>

class SingleInstance {
 public:
  // Tries up to 40 times, 250 ms apart at idle priority, to find the running copy's
  // window while the mutex shows one is starting.
  static constexpr int kAttempts = 40;
  static constexpr DWORD kAttemptPauseMs = 250;
  // How long the running copy's window may take to take the request to come forward.
  static constexpr UINT kComeForwardWaitMs = 5000;

  // Creates or opens the mutex named after the running executable's path.
  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when another copy holds the mutex and its window has been asked to come forward
  // (ComeForward.h: with the windows it owns, once a running command has returned), or
  // brought forward from here when it did not answer: this launch should end. False when this is
  // the first copy, the mutex could not be made, or no window showed up in time.
  bool HandOver();

  // The mutex's name: the path with every backslash made a forward slash.
  static std::wstring LockName(const std::wstring& executablePath);

 private:
  std::wstring m_path;
  HANDLE m_mutex = nullptr;
  bool m_existed = false;
};
