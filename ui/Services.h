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
  Pause pause = SleepPause;  // the typing pause of the log
};
