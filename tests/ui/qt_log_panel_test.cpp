// SPDX-License-Identifier: MIT
// The log panel over a Qt plain-text panel: "\r\n" positions, the caret, the
// insertion, the synchronous repaint, and typing through the progress log.
#include "ui/QtLogPanel.h"

#include <gtest/gtest.h>
#include <QAbstractTextDocumentLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <chrono>
#include <thread>

#include "WindowTest.h"
#include "sync/ProgressLog.h"
#include "ui/ClockDialog.h"

namespace {

using namespace std::chrono_literals;

// Drives QtLogPanel over a bare QPlainTextEdit, then over a main window's log panel with
// ProgressLog typing into it. Positions and lengths count UTF-16 units with each line break as
// two, and the tests read them back through the panel after SetText, SetSel and ReplaceSel.
// ProgressLog sits on top: it moves to the end, inserts unit by unit and calls the pause it was
// given, which the fakes count and the last test lets really sleep.
class QtLogPanelTest : public ::testing::Test {
 protected:
  // Declared before the panel that is built on it, so it is made first and destroyed last.
  QPlainTextEdit edit;
  QtLogPanel panel{edit};
};

struct LengthCase {
  const char* name;
  std::u16string text;
  int32_t length;
  std::u16string stored;  // as read back
};

// A Qt document holds a line break as one position, so the panel has to add one for each break:
// "ab\r\ncd" is 2 + 2 + 2 = 6, and "a\nb" goes in as 3 units but counts and reads back as 4.
TEST_F(QtLogPanelTest, LengthCountsTwoUnitsBetweenLines) {
  const LengthCase cases[] = {
      {"empty", u"", 0, u""},
      {"one line", u"abc", 3, u"abc"},
      {"two lines", u"ab\r\ncd", 6, u"ab\r\ncd"},
      {"ends in a break", u"ab\r\n", 4, u"ab\r\n"},
      {"only breaks", u"\r\n\r\n", 4, u"\r\n\r\n"},
      {"a lone break is a line break", u"a\nb", 4, u"a\r\nb"},
      {"surrogate pair", u"\U0001F570", 2, u"\U0001F570"},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    panel.SetText(c.text);
    EXPECT_EQ(panel.GetTextLength(), c.length);
    EXPECT_EQ(panel.GetText(), c.stored);
    EXPECT_EQ(panel.GetCaret(), 0);
  }
}

TEST_F(QtLogPanelTest, CaretPositionsMapOntoLines) {
  // The second line starts at 4 and the empty last line at 8. Position 3 has no place in the
  // document and falls back to the end of the first line, 2.
  panel.SetText(u"ab\r\ncd\r\n");  // length 8
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0}, {2, 2}, {3, 2} /* between "\r" and "\n" */,    {4, 4},  {6, 6},
      {8, 8}, {9, 8}, {1000, 8} /* past the end: the end */, {-1, 8},
  };
  for (const auto& [set, caret] : cases) {
    SCOPED_TRACE(set);
    panel.SetSel(set, set);
    EXPECT_EQ(panel.GetCaret(), caret);
  }
}

TEST_F(QtLogPanelTest, ReplaceSelInsertsAtTheCaretAndLeavesItBehind) {
  panel.SetText(u"ab\r\ncd");
  panel.SetSel(4, 4);
  panel.ReplaceSel(u"X");
  EXPECT_EQ(panel.GetText(), u"ab\r\nXcd");
  EXPECT_EQ(panel.GetCaret(), 5);

  // The text is 7 units long here, so 100 becomes 7. The break moves the caret to 9 and "e" to 10,
  // with no SetSel between them: each insertion goes on from where the last one left the caret.
  panel.SetSel(100, 100);
  panel.ReplaceSel(u"\r\n");
  panel.ReplaceSel(u"e");
  EXPECT_EQ(panel.GetText(), u"ab\r\nXcd\r\ne");
  EXPECT_EQ(panel.GetCaret(), 10);
  EXPECT_EQ(panel.GetTextLength(), 10);

  panel.SetSel(0, 2);  // a selection is replaced
  panel.ReplaceSel(u"Z");
  EXPECT_EQ(panel.GetText(), u"Z\r\nXcd\r\ne");
  EXPECT_FALSE(edit.document()->isUndoAvailable());
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    // False lets the event go on to the widget, which still has to paint.
    return false;
  }
};

TEST_F(QtLogPanelTest, EachInsertionIsDrawnBeforeItReturns) {
  edit.resize(200, 100);
  edit.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
  // Drains the paints left over from showing the window, so that the counter starts with none
  // pending.
  QCoreApplication::processEvents();
  PaintCounter counter;
  // A scroll area draws its contents on the viewport, so the paints arrive there and not at the
  // edit itself.
  edit.viewport()->installEventFilter(&counter);
  for (int i = 1; i <= 3; ++i) {
    panel.ReplaceSel(u"x");  // no event processing between the insertions
    // A merely scheduled repaint would leave the count behind, since no event loop runs here.
    EXPECT_EQ(counter.paints, i);
  }
  edit.viewport()->removeEventFilter(&counter);
}

// The log panel of a real main window, typed into by the progress log.
class TypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    ASSERT_NE(dialog.m_editLog, nullptr);
  }
  FakeServices fakes;
  CClockDialog dialog{fakes.services};
};

TEST_F(TypingTest, EachMessageBecomesOneLineAtTheEnd) {
  QtLogPanel panel(*dialog.m_editLog);
  ProgressLog log(panel, fakes.services.pause);
  log.Clear();
  log.AppendLog(u"Connecting to the server...\r\n");
  log.AppendLog(u"ab\r\ncd");
  log.AppendLog(u"");
  EXPECT_EQ(panel.GetText(), u"Connecting to the server...\r\nabcd\r\n\r\n");
  EXPECT_EQ(panel.GetCaret(), panel.GetTextLength());
  // Counts the units handed in, 29 + 6 + 0 = 35. The break inside "ab\r\ncd" is paused over
  // although it is dropped from the text, and the break that closes a line lacking one adds no
  // pause.
  EXPECT_EQ(fakes.pauses, 29 + 6);  // one per code unit, line breaks included
}

TEST_F(TypingTest, TextGoesToTheEndAfterTheUserMovedTheCaret) {
  QtLogPanel panel(*dialog.m_editLog);
  ProgressLog log(panel, fakes.services.pause);
  log.AppendLog(u"first");
  log.AppendLog(u"second");
  QTest::mouseClick(dialog.m_editLog->viewport(), Qt::LeftButton, {}, QPoint(3, 3));
  // Proves that the click really moved the caret; otherwise the next message would land at the end
  // anyway.
  ASSERT_EQ(panel.GetCaret(), 0);
  log.AppendLog(u"third");
  EXPECT_EQ(panel.GetText(), u"first\r\nsecond\r\nthird\r\n");
}

TEST_F(TypingTest, CharacterOutsideTheBasicPlaneIsTypedInTwoHalves) {
  QtLogPanel panel(*dialog.m_editLog);
  ProgressLog log(panel, fakes.services.pause);
  log.AppendLog(u"a\U0001F570b");
  EXPECT_EQ(panel.GetText(), u"a\U0001F570b\r\n");
  EXPECT_EQ(fakes.pauses, 4);
}

TEST_F(TypingTest, LongLinesWrapInsteadOfScrolling) {
  QtLogPanel panel(*dialog.m_editLog);
  ProgressLog log(panel, fakes.services.pause);
  for (int i = 0; i < 30; ++i) log.AppendLog(u"Time was successfully retrieved from the server:");
  QPlainTextEdit& edit = *dialog.m_editLog;
  // A plain-text layout gives its height in lines, not pixels, so more lines than blocks means
  // that some block wrapped.
  EXPECT_GT(edit.document()->documentLayout()->documentSize().height(),
            edit.document()->blockCount());
  EXPECT_EQ(edit.horizontalScrollBar()->maximum(), 0);
  EXPECT_FALSE(edit.verticalScrollBar()->isVisible());
  EXPECT_FALSE(edit.horizontalScrollBar()->isVisible());
  // The end stays in view as the text grows past the panel.
  EXPECT_GT(edit.verticalScrollBar()->value(), 0);
}

TEST(TypingPace, ThirtyMillisecondsPerCodeUnit) {
  QPlainTextEdit edit;
  QtLogPanel panel(edit);
  ProgressLog log(panel, SleepPause);
  const auto start = std::chrono::steady_clock::now();
  log.AppendLog(u"ab\r\n");
  // A lower bound only, 4 * 30 = 120 ms, because a sleep may run over.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * 30ms);
  EXPECT_EQ(panel.GetText(), u"ab\r\n");
}

// A helper thread that reaches the panel is stopped in the debug build at the first
// call, before it touches the widget.
TEST(QtLogPanelThread, ACallOffTheWindowsThreadFailsLoudly) {
#ifdef QT_NO_DEBUG
  GTEST_SKIP() << "assertions are left out of this build";
#else
  // A fresh process started anew from this program, not a copy of one whose threads
  // are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QPlainTextEdit edit;
  QtLogPanel panel(edit);
  EXPECT_DEATH(std::thread([&] { panel.ReplaceSel(u"x"); }).join(), "off the window's thread");
  EXPECT_EQ(panel.GetText(), u"");
#endif
}

}  // namespace
