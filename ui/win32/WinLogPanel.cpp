// SPDX-License-Identifier: MIT
#include "ui/win32/WinLogPanel.h"

namespace {

// Forwards each panel operation to the edit control, which holds the text and selection. Strings
// need no conversion, as wchar_t is 16 bits on Windows.
const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

}  // namespace

void WinLogPanel::SetText(const std::u16string& text) {
  SetWindowTextW(m_edit, Wide(text));
}

int32_t WinLogPanel::GetTextLength() {
  return GetWindowTextLengthW(m_edit);
}

void WinLogPanel::SetSel(int32_t start, int32_t end) {
  SendMessageW(m_edit, EM_SETSEL, static_cast<WPARAM>(start), static_cast<LPARAM>(end));
}

void WinLogPanel::ScrollCaret() {
  SendMessageW(m_edit, EM_SCROLLCARET, 0, 0);
}

void WinLogPanel::ReplaceSel(const std::u16string& text) {
  // FALSE makes the insertion one that cannot be undone.
  SendMessageW(m_edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(Wide(text)));
  UpdateWindow(m_edit);
}

void WinLogPanel::Invalidate() {
  // FALSE leaves the background unerased before the repaint.
  InvalidateRect(m_edit, nullptr, FALSE);
}
