// SPDX-License-Identifier: MIT
#include "app/win32/Program.h"

#include "app/win32/ClockApp.h"
#include "platform/win32/WinClock.h"
#include "platform/win32/WinRegistry.h"
#include "platform/win32/WinTimeZone.h"
#include "settings/ConnectionSetting.h"
#include "ui/win32/CoreWindowServices.h"

// Assembles the window services from the caller's page source and stack-built Windows back ends,
// then returns the application's status.
int RunHorvane(ITimePageSource& timePage) {
  WinClock clock;
  WinTimeZone zone;
  WinRegistry registry;
  ConnectionSetting setting(registry);
  // Declared last, so it is destroyed before the objects passed to it.
  CoreWindowServices services(timePage, clock, zone, setting);
  return RunClockApp(services);
}
