// SPDX-License-Identifier: MIT
// The typewriter: one code unit at a time, 30 ms before each, always at the end.
#include "sync/ProgressLog.h"

#include <thread>

void SleepPause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

ProgressLog::ProgressLog(ILogPanel& panel, Pause pause)
    : m_panel(panel), m_pause(std::move(pause)) {}

void ProgressLog::Clear() {
  m_panel.SetText(u"");
}

void ProgressLog::AppendLog(std::u16string message) {
  const int32_t length = m_panel.GetTextLength();
  m_panel.SetSel(length, length);
  m_panel.ScrollCaret();

  // Dropped line breaks still advance the position, which then lies past the end
  // and so stands for the end: everything lands at the end of the log.
  const size_t n = message.size();
  for (size_t i = 0; i < n; ++i) {
    const int32_t caret = length + static_cast<int32_t>(i);
    m_panel.SetSel(caret, caret);
    m_panel.ScrollCaret();
    m_pause(kTypingPause);
    const char16_t unit = message[i];
    if (unit == u'\r' || unit == u'\n') continue;
    m_panel.ReplaceSel(std::u16string(1, unit));
  }
  m_panel.ReplaceSel(u"\r\n");
  m_panel.Invalidate();
}
