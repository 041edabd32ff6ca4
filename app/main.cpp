// SPDX-License-Identifier: MIT
// Process entry: the application object checks for a running copy and runs the
// main window.
#include "app/ClockApp.h"

// The command line changes nothing: Qt takes its own options (-platform and the
// like), the program none. The status is -1 (255) for a launch that handed over to
// the running copy or whose toolkit could not start, 0 after a normal run.
int main(int argc, char** argv) {
  return RunClockApp(argc, argv);
}
