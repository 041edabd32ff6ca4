// What is fixed when the program is built (the cache of CMake sets it); one source file
// holds the values, so changing one rebuilds only that file.
#pragma once

// The time page service's host (HORVANE_TIME_HOST), ASCII.
extern const char* const kTimeServiceHost;
// Where the program's private modules are installed, relative to the executable's folder.
extern const char* const kModuleFolder;
