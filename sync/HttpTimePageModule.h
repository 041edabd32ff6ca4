// SPDX-License-Identifier: MIT
// The HTTP module: the time page source over the HTTP client (libcurl, libproxy),
// built as a shared module of its own that the program opens on its first fetch.
#pragma once

#include <cstdint>

#include "sync/TimePageSource.h"

inline constexpr char kHttpModuleFile[] = "libhorvane-http.so";
inline constexpr char kCreateTimePageSourceSymbol[] = "HorvaneCreateTimePageSource";

extern "C" {
// The module's entry: a new time page source for host:port with the production
// time-outs, or, for a null host, the program's own time service. The caller owns
// the source.
ITimePageSource* HorvaneCreateTimePageSource(const char* host, uint16_t port);
using CreateTimePageSourceFunction = decltype(&HorvaneCreateTimePageSource);
}
