// SPDX-License-Identifier: MIT
// How horvane-timed reports: one line per message, each written whole with a single
// write to standard error, so lines of different threads never interleave.
#pragma once

#include <string>
#include <string_view>

// Severity, as syslog numbers it (smaller is more severe).
enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// The line as written: "<6>message\n" when standard error is the journal (which
// names the program and stamps the time itself), "horvane-timed: message\n" otherwise.
// A trailing newline in message is dropped; other line breaks become spaces.
std::string FormatLogLine(LogPriority priority, std::string_view message, bool toJournal);

// True when standard error is the journal's stream (JOURNAL_STREAM names its device
// and inode). Decided once per process.
bool LogGoesToJournal();

// Writes one line to standard error. Safe from any thread.
void LogLine(LogPriority priority, std::string_view message);
