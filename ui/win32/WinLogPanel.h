// SPDX-License-Identifier: MIT
// The log panel's operations on a multi-line edit control of Windows.
#pragma once

#include <windows.h>

#include "sync/ProgressLog.h"

class WinLogPanel final : public ILogPanel {
 public:
  // The control must outlive the panel.
  explicit WinLogPanel(HWND edit) : m_edit(edit) {}

  void SetText(const std::u16string& text) override;
  int32_t GetTextLength() override;
  void SetSel(int32_t start, int32_t end) override;
  void ScrollCaret() override;
  // EM_REPLACESEL, then the control repainted at once: the message loop is not running
  // while a command types.
  void ReplaceSel(const std::u16string& text) override;
  void Invalidate() override;

 private:
  HWND m_edit;
};
