// SPDX-License-Identifier: MIT
// The progress log: messages typed into a multi-line panel one code unit at a
// time. Free of any window toolkit so that it runs against any panel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "sync/ILog.h"

// The edit-control operations the log needs. Positions count UTF-16 code units
// from 0, with "\r\n" (two units) between lines; a position past the end means the
// end.
class ILogPanel {
 public:
  virtual ~ILogPanel() = default;
  virtual void SetText(const std::u16string& text) = 0;
  virtual int32_t GetTextLength() = 0;
  virtual void SetSel(int32_t start, int32_t end) = 0;
  virtual void ScrollCaret() = 0;
  // Inserts at the caret, not undoable, and leaves the caret behind the insertion;
  // the panel shows the new text before returning.
  virtual void ReplaceSel(const std::u16string& text) = 0;
  // Asks for one complete redraw without erasing the background.
  virtual void Invalidate() = 0;
};

using Pause = std::function<void(std::chrono::milliseconds)>;

// Blocks the calling thread: the log's pause where nothing else is given. The
// program's window gives ServedPause, which serves the window's event loop meanwhile.
void SleepPause(std::chrono::milliseconds duration);

class ProgressLog final : public ILog {
 public:
  static constexpr std::chrono::milliseconds kTypingPause{30};

  explicit ProgressLog(ILogPanel& panel, Pause pause = SleepPause);
  void Clear() override;
  void AppendLog(std::u16string message) override;

 private:
  ILogPanel& m_panel;
  Pause m_pause;
};
