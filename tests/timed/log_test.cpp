// SPDX-License-Identifier: MIT
// The service's lines: one format, and each line whole however many threads write.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "timed/CapturedStderr.h"
#include "timed/Log.h"

namespace {

// The priority becomes a digit in angle brackets only in journal form, 6 for Info and 3 for Error,
// and there it replaces the program name. Line breaks at the end of a message collapse into the
// single closing newline, while one inside becomes a space, so "two\nlines\r\n" stays one record.
TEST(FormatLogLine, IsOneLinePlainOrWithTheJournalsPriority) {
  struct Case {
    LogPriority priority;
    const char* message;
    bool journal;
    const char* line;
  };
  const Case cases[] = {
      {LogPriority::Info, "serving", false, "horvane-timed: serving\n"},
      {LogPriority::Info, "serving", true, "<6>serving\n"},
      {LogPriority::Error, "cannot listen\n", true, "<3>cannot listen\n"},
      {LogPriority::Warning, "two\nlines\r\n", false, "horvane-timed: two lines\n"},
      {LogPriority::Notice, "", false, "horvane-timed: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatLogLine(c.priority, c.message, c.journal), c.line);
  }
}

TEST(LogLine, LinesOfManyThreadsNeverInterleave) {
  CapturedStderr captured;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Long enough that two writes of one line would be caught between others.
      const std::string body(200 + 37 * t, static_cast<char>('a' + t));
      for (int i = 0; i < 500; ++i) LogLine(LogPriority::Info, body);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Stop must come after the joins and before Text: restoring fd 2 closes the pipe's last write
  // end, so the reader drains what is left and ends.
  captured.Stop();
  std::istringstream lines(captured.Text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind("horvane-timed: ", 0), 0u) << line;
    const std::string body = line.substr(15);
    ASSERT_FALSE(body.empty());
    // The first letter tells which thread wrote the line and so its length: 'c' is thread 2, 200 +
    // 37 * 2 = 274 characters. A torn or merged line breaks this or the count below.
    EXPECT_EQ(body.size(), 200u + 37 * (body[0] - 'a')) << line;
    EXPECT_EQ(std::count(body.begin(), body.end(), body[0]), static_cast<long>(body.size()));
  }
  EXPECT_EQ(count, 8 * 500);
}

}  // namespace
