// SPDX-License-Identifier: MIT
// The program over a time page source: the real clock, zone and registry of Windows
// around it. The shipped start-up hands in the time service's own source.
#pragma once

#include "sync/TimePageSource.h"

// Runs the application; returns the process status.
int RunHorvane(ITimePageSource& timePage);
