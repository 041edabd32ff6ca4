// SPDX-License-Identifier: MIT
// How an internet session reaches its server: the access types the settings hand to
// the session unchanged.
#pragma once

#include <cstdint>

inline constexpr int32_t INTERNET_OPEN_TYPE_PRECONFIG = 0;  // the system's proxy settings
inline constexpr int32_t INTERNET_OPEN_TYPE_DIRECT = 1;     // no proxy at all
