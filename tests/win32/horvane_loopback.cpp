// SPDX-License-Identifier: MIT
// The Windows program for the window's test: the shipped start-up over the time page of
// a test server, 127.0.0.1:<port> from the command line. Never shipped.
#include <cstdint>
#include <string>

#include "app/win32/Program.h"
#include "http/HttpTimePageSource.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  HttpTimePageSource timePage(argv[1], static_cast<uint16_t>(std::stoi(argv[2])));
  return RunHorvane(timePage);
}
