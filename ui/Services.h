// SPDX-License-Identifier: MIT
// What the windows reach the outside world through; production and tests each
// hand in their own.
#pragma once

#include "platform/Clock.h"
#include "platform/TimeZone.h"
#include "settings/ConnectionSetting.h"
#include "sync/ProgressLog.h"
#include "sync/TimePageSource.h"

struct Services {
  ITimePageSource& timePage;
  IClock& clock;
  ITimeZone& zone;
  ConnectionSetting& connectionSetting;
  // The typing pause of the log; the program gives ServedPause, which keeps the window
  // served, and a plain sleep is left where none is given.
  Pause pause = SleepPause;
};
