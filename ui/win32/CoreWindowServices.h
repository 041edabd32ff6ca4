// SPDX-License-Identifier: MIT
// The windows' services over the core: the commands, whose fetch and clock change run
// served (ui/ServedServices.h), and the connection setting.
#pragma once

#include "platform/Clock.h"
#include "platform/TimeZone.h"
#include "settings/ConnectionSetting.h"
#include "sync/TimePageSource.h"
#include "ui/ServedServices.h"
#include "ui/win32/WindowServices.h"

class CoreWindowServices final : public IWindowServices {
 public:
  // Everything handed in must outlive the object.
  CoreWindowServices(ITimePageSource& timePage, IClock& clock, ITimeZone& zone,
                     ConnectionSetting& setting)
      : m_timePage(timePage), m_clock(clock), m_zone(zone), m_setting(setting) {}

  // Commands run on the window's thread; their blocking steps wait served.

  void OnGet(ILog& log, int32_t accessType) override;
  void OnSet(ILog& log) override;
  uint32_t ReadConnectionType() override { return m_setting.ReadConnectionType(); }
  void StoreConnectionType(uint32_t value) override { m_setting.StoreConnectionType(value); }

 private:
  ServedTimePageSource m_timePage;
  ServedClock m_clock;
  ITimeZone& m_zone;
  ConnectionSetting& m_setting;
};
