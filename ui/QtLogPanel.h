// SPDX-License-Identifier: MIT
// The log panel's edit operations over a Qt plain-text panel.
#pragma once

#include <cstdint>
#include <string>

#include "sync/ProgressLog.h"

class QPlainTextEdit;
class QTextCursor;

// Positions count UTF-16 code units from 0 with "\r\n" (two units) between
// lines; the panel's lines are its document's blocks. A position past the end,
// or a negative one, stands for the end. "\r\n", and a lone "\r" or "\n", given
// to SetText or ReplaceSel become a line break.
//
// Called on the window's thread (the panel widget's) only, as widgets are: a blocking
// step's helper thread never reaches it. A call from another thread fails an
// assertion in a debug build.
class QtLogPanel final : public ILogPanel {
 public:
  // The panel stays the caller's; it must outlive this object.
  explicit QtLogPanel(QPlainTextEdit& edit);

  void SetText(const std::u16string& text) override;
  int32_t GetTextLength() override;
  void SetSel(int32_t start, int32_t end) override;
  void ScrollCaret() override;
  // Inserts at the caret and repaints the panel before returning, so the text
  // shows even when the pause that follows serves no event loop (SleepPause);
  // processes no events.
  void ReplaceSel(const std::u16string& text) override;
  void Invalidate() override;

  // The whole text, lines joined by "\r\n".
  std::u16string GetText() const;
  // The caret's position, counted as above.
  int32_t GetCaret() const;

 private:
  int ToDocumentPosition(int32_t position) const;
  int32_t ToPanelPosition(int documentPosition) const;
  void Insert(QTextCursor& cursor, const std::u16string& text);

  QPlainTextEdit& m_edit;
};
