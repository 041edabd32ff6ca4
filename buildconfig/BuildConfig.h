// SPDX-License-Identifier: MIT
// What is fixed when the program is built (the cache of CMake sets it); one source file
// holds the values, so changing one rebuilds only that file.
#pragma once

// The project's version ("1.0" and the like).
extern const char* const kVersion;
// The time page address's scheme (HORVANE_TIME_SCHEME): "http" (port 80) or "https"
// (port 443).
extern const char* const kTimeServiceScheme;
// The time page service's host (HORVANE_TIME_HOST), ASCII.
extern const char* const kTimeServiceHost;
// The public keys an https service must have (HORVANE_TIME_PIN), in curl's form
// "sha256//<base64>", several joined by ';'; empty when the system's trust store decides.
extern const char* const kTimeServicePin;
// The program's application id (HORVANE_APP_ID): the name of its desktop entry, its
// metainfo and its icon in the theme.
extern const char* const kAppId;
// Where the program's private modules are installed, relative to the executable's folder.
extern const char* const kModuleFolder;
