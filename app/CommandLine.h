// SPDX-License-Identifier: MIT
// The program's own options, read before the toolkit starts: --help and --version
// need no display, and a mistyped option is told rather than opening the window.
#pragma once

#include <cstdio>
#include <optional>

// Reads argv as the program is started. --help (-h) writes the usage, --version the
// name and version, both to `out` with status 0; an option that neither the program
// nor the toolkit knows, or an argument that is no option, is one line on `err` with
// status 2. Returns that status, or nothing when the window should open: then every
// argument is one of the toolkit's options (-platform, -display, -style, ...), which
// go on to it unchanged. The first of these that comes decides.
std::optional<int> AnswerCommandLine(int argc, const char* const* argv, std::FILE* out,
                                     std::FILE* err);
