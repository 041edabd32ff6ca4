// SPDX-License-Identifier: MIT
// The request path of the time page: the program asks for it, the service answers it.
#pragma once

inline constexpr const char* kTimePagePath = "/cgi-bin/timer.pl";
