// SPDX-License-Identifier: MIT
// One format and one write per line. The journal reads a "<N>" in front of a line as
// its priority, so errors stand out there; a terminal or a pipe gets plain lines.
#include "timed/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

std::string FormatLogLine(LogPriority priority, std::string_view message, bool toJournal) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
    message.remove_suffix(1);
  std::string line;
  line.reserve(message.size() + 20);
  if (toJournal) {
    line += '<';
    line += static_cast<char>('0' + static_cast<int>(priority));
    line += '>';
  } else {
    line += "horvane-timed: ";
  }
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  return line;
}

bool LogGoesToJournal() {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat err {};
    if (::fstat(STDERR_FILENO, &err) != 0) return false;
    // The variable is inherited by children whose stderr is something else.
    return static_cast<unsigned long long>(err.st_dev) == device &&
           static_cast<unsigned long long>(err.st_ino) == inode;
  }();
  return journal;
}

void LogLine(LogPriority priority, std::string_view message) {
  const std::string line = FormatLogLine(priority, message, LogGoesToJournal());
  // A line up to PIPE_BUF goes into a pipe in one piece; the loop only finishes
  // what a full disk or a signal cut short.
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}
