// SPDX-License-Identifier: MIT
// Maps the panel's "\r\n" positions onto the document's blocks, in which a line
// break is one position.
#include "ui/QtLogPanel.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>

namespace {

// Widgets belong to the window's thread; a slip here shows at once in a debug build
// rather than as a rare corrupted document.
void CheckWindowThread(const QPlainTextEdit& edit) {
  Q_ASSERT_X(QThread::currentThread() == edit.thread(), "QtLogPanel",
             "called off the window's thread");
}

}  // namespace

QtLogPanel::QtLogPanel(QPlainTextEdit& edit) : m_edit(edit) {
  CheckWindowThread(m_edit);
  // Insertions are never undoable.
  m_edit.document()->setUndoRedoEnabled(false);
}

void QtLogPanel::SetText(const std::u16string& text) {
  CheckWindowThread(m_edit);
  m_edit.clear();
  QTextCursor cursor(m_edit.document());
  Insert(cursor, text);
  m_edit.setTextCursor(QTextCursor(m_edit.document()));  // the caret at the start
}

int32_t QtLogPanel::GetTextLength() {
  CheckWindowThread(m_edit);
  const QTextDocument* document = m_edit.document();
  // characterCount holds one separator per block; the panel has a two-unit
  // break between blocks and none after the last.
  const int blocks = document->blockCount();
  return document->characterCount() - blocks + 2 * (blocks - 1);
}

void QtLogPanel::SetSel(int32_t start, int32_t end) {
  CheckWindowThread(m_edit);
  QTextCursor cursor(m_edit.document());
  cursor.setPosition(ToDocumentPosition(start));
  cursor.setPosition(ToDocumentPosition(end), QTextCursor::KeepAnchor);
  m_edit.setTextCursor(cursor);
}

void QtLogPanel::ScrollCaret() {
  CheckWindowThread(m_edit);
  m_edit.ensureCursorVisible();
}

void QtLogPanel::ReplaceSel(const std::u16string& text) {
  CheckWindowThread(m_edit);
  QTextCursor cursor = m_edit.textCursor();
  Insert(cursor, text);
  m_edit.setTextCursor(cursor);
  // The pause after this insertion may serve no event loop (SleepPause): draw now.
  m_edit.viewport()->repaint();
}

void QtLogPanel::Invalidate() {
  CheckWindowThread(m_edit);
  m_edit.viewport()->update();
}

std::u16string QtLogPanel::GetText() const {
  CheckWindowThread(m_edit);
  std::u16string text;
  for (QTextBlock block = m_edit.document()->begin(); block.isValid(); block = block.next()) {
    if (block != m_edit.document()->begin()) text += u"\r\n";
    const QString line = block.text();
    text.append(reinterpret_cast<const char16_t*>(line.utf16()), line.size());
  }
  return text;
}

int32_t QtLogPanel::GetCaret() const {
  CheckWindowThread(m_edit);
  return ToPanelPosition(m_edit.textCursor().position());
}

int QtLogPanel::ToDocumentPosition(int32_t position) const {
  const QTextDocument* document = m_edit.document();
  const int end = document->characterCount() - 1;
  if (position < 0) return end;
  int32_t lineStart = 0;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    const int length = block.length() - 1;
    // Inside the line, at its end, or between its "\r" and "\n": the same line.
    if (position <= lineStart + length + 1)
      return block.position() + std::min<int32_t>(position - lineStart, length);
    lineStart += length + 2;
  }
  return end;
}

int32_t QtLogPanel::ToPanelPosition(int documentPosition) const {
  const QTextBlock block = m_edit.document()->findBlock(documentPosition);
  // Every block in front adds one position in the document and two here.
  return documentPosition + block.blockNumber();
}

void QtLogPanel::Insert(QTextCursor& cursor, const std::u16string& text) {
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool atEnd = i == text.size();
    if (!atEnd && text[i] != u'\r' && text[i] != u'\n') continue;
    if (i > start)
      cursor.insertText(QString::fromUtf16(text.data() + start, static_cast<qsizetype>(i - start)));
    if (atEnd) break;
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    cursor.insertBlock();
    start = i + 1;
  }
}
