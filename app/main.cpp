// SPDX-License-Identifier: MIT
// Process entry: the program's own options first, then the application object checks
// for a running copy and runs the main window.
#include <cstdio>
#include <optional>

#include "app/ClockApp.h"
#include "app/CommandLine.h"

// --help, --version and a mistaken argument are answered before the toolkit starts
// (status 0, or 2), so they need no display. Any other command line is the toolkit's
// options: the status is then -1 (255) for a launch that handed over to the running
// copy or whose toolkit could not start, 0 after a normal run.
int main(int argc, char** argv) {
  if (const std::optional<int> answered = AnswerCommandLine(argc, argv, stdout, stderr))
    return *answered;
  return RunClockApp(argc, argv);
}
