// SPDX-License-Identifier: MIT
#include "app/win32/ClockApp.h"

#include <windows.h>

#include <commctrl.h>

#include "app/win32/SingleInstance.h"
#include "ui/win32/ClockDialog.h"

int RunClockApp(IWindowServices& services) {
  SingleInstance instance;  // held until the window has closed
  if (instance.HandOver()) return kHandedOverStatus;

  const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  CClockDialog dialog(services);
  dialog.DoModal();  // the end code is not looked at
  return kNormalStatus;
}
