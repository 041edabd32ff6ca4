// SPDX-License-Identifier: MIT
// Process entry. The command line changes nothing. The status is -1 (255) for a launch
// that handed over to the running copy, 0 after a normal run.
#include "app/win32/Program.h"
#include "http/HttpTimePageSource.h"

int main() {
  HttpTimePageSource timePage;  // the time service fixed when the program is built
  return RunHorvane(timePage);
}
