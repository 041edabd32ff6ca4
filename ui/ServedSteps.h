// SPDX-License-Identifier: MIT
// A command's blocking steps as the window runs them: each waits while the window's
// thread goes on serving its events (ui/CommandHold.cpp on Qt, ui/win32/CommandHold.cpp
// on Win32), so that the window stays live. Free of the toolkit, of <windows.h> and of
// the core's records, whose names are the same as the system's, so that every side can
// use it.
#pragma once

#include <chrono>
#include <functional>

// Runs `call` on a helper thread and returns once it has, rethrowing what it threw;
// inside a command the window's thread serves meanwhile. Outside one, `call` simply runs
// here.
void RunServed(const std::function<void()>& call);

// The typing pause of the product: `duration` of the window serving as above (a plain
// sleep outside a command).
void ServedPause(std::chrono::milliseconds duration);
