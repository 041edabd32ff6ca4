// SPDX-License-Identifier: MIT
// The typing rules of the progress log against an edit-control model.
#include "sync/ProgressLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A multi-line edit control reduced to its text and caret, recording each call.
class EditModel final : public ILogPanel {
 public:
  std::u16string text;
  int32_t caret = 0;
  std::vector<std::string> calls;

  void SetText(const std::u16string& t) override {
    text = t;
    caret = 0;
    calls.push_back("settext");
  }
  int32_t GetTextLength() override { return static_cast<int32_t>(text.size()); }
  void SetSel(int32_t start, int32_t end) override {
    EXPECT_EQ(start, end);  // the log only ever places a caret
    caret = std::min<int32_t>(start, static_cast<int32_t>(text.size()));
    calls.push_back("sel");
  }
  void ScrollCaret() override { calls.push_back("scroll"); }
  void ReplaceSel(const std::u16string& s) override {
    text.insert(static_cast<size_t>(caret), s);
    caret += static_cast<int32_t>(s.size());
    calls.push_back("insert");
  }
  void Invalidate() override { calls.push_back("invalidate"); }
};

struct Typist {
  EditModel panel;
  std::vector<std::chrono::milliseconds> pauses;
  ProgressLog log{panel, [this](std::chrono::milliseconds d) {
                    pauses.push_back(d);
                    panel.calls.push_back("pause");
                  }};
};

struct TypingCase {
  const char* name;
  std::u16string message;
  std::u16string line;  // what the message adds to an empty log
  size_t pauses;
};

TEST(ProgressLog, EachMessageBecomesOneLine) {
  const TypingCase cases[] = {
      {"plain", u"abc", u"abc\r\n", 3},
      {"empty message: no pause, an empty line", u"", u"\r\n", 0},
      {"lone carriage return", u"\r", u"\r\n", 1},
      {"lone line feed", u"\n", u"\r\n", 1},
      {"trailing CRLF is dropped but paid for", u"Connecting to the server...\r\n",
       u"Connecting to the server...\r\n", 29},
      {"inner line break joins the parts", u"ab\r\ncd", u"abcd\r\n", 6},
      {"surrogate pair typed unit by unit", u"x\U0001F570y", u"x\U0001F570y\r\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Typist t;
    t.log.AppendLog(c.message);
    EXPECT_EQ(t.panel.text, c.line);
    EXPECT_EQ(t.pauses.size(), c.pauses);
    for (auto p : t.pauses) EXPECT_EQ(p, std::chrono::milliseconds(30));
    EXPECT_EQ(t.panel.calls.back(), "invalidate");
  }
}

TEST(ProgressLog, ClearThenThreeMessagesLeavesCaretAtTheEnd) {
  Typist t;
  t.panel.text = u"old line\r\n";
  t.log.Clear();
  EXPECT_EQ(t.panel.text, u"");
  EXPECT_TRUE(t.pauses.empty());  // clearing is immediate
  t.log.AppendLog(u"one\r\n");
  t.log.AppendLog(u"two");
  t.log.AppendLog(u"three\r\n");
  EXPECT_EQ(t.panel.text, u"one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(t.panel.caret, static_cast<int32_t>(t.panel.text.size()));
}

TEST(ProgressLog, TypesAtTheEndEvenAfterTheUserMovedTheCaret) {
  Typist t;
  t.log.AppendLog(u"first");
  t.panel.caret = 2;  // the user clicked into the panel
  t.log.AppendLog(u"second");
  EXPECT_EQ(t.panel.text, u"first\r\nsecond\r\n");
}

TEST(ProgressLog, PausesBeforeEachUnitAndScrollsBeforeEachInsertion) {
  Typist t;
  t.log.AppendLog(u"a\n");
  // The panel calls, grouped by the character that made them.
  // clang-format off
  const std::vector<std::string> expected = {
      "sel",   "scroll", "sel", "scroll", "pause", "insert",  // 'a'
      "sel",   "scroll", "pause",                            // '\n' dropped
      "insert",                                              // closing "\r\n"
      "invalidate"};
  // clang-format on
  EXPECT_EQ(t.panel.calls, expected);
}

}  // namespace
