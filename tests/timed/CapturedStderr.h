// SPDX-License-Identifier: MIT
// Standard error of this process, read into a string while a test needs it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

// Redirects fd 2 into a pipe until Stop (or the end of its life).
class CapturedStderr {
 public:
  CapturedStderr() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    m_saved = dup(STDERR_FILENO);
    dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    m_read = ends[0];
    m_reader = std::thread([this] {
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(m_read, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(m_mutex);
        m_text.append(buffer, static_cast<size_t>(got));
      }
    });
  }
  ~CapturedStderr() { Stop(); }
  void Stop() {
    if (m_saved < 0) return;
    dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
    m_saved = -1;
    m_reader.join();
    ::close(m_read);
  }
  std::string Text() {
    std::lock_guard lock(m_mutex);
    return m_text;
  }

 private:
  int m_saved = -1, m_read = -1;
  std::thread m_reader;
  std::mutex m_mutex;
  std::string m_text;
};
