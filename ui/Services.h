// What the windows reach the outside world through; production and tests each
// hand in their own.
#pragma once

#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/TimeZone.h"
#include "sync/TimePageFetch.h"
#include "ui/ProgressLog.h"

struct Services {
  ITimePageSource& timePage;
  IClock& clock;
  ITimeZone& zone;
  IRegistry& registry;
  Pause pause = SleepPause;  // the typing pause of the log
};
