// SPDX-License-Identifier: MIT
// The windows' services over the core: the commands, whose fetch and clock change run
// served (ui/win32/ServedSteps.h), and the connection setting.
#pragma once

#include "platform/Clock.h"
#include "platform/TimeZone.h"
#include "settings/ConnectionSetting.h"
#include "sync/TimePageSource.h"
#include "ui/win32/ServedSteps.h"
#include "ui/win32/WindowServices.h"

// The fetch of `source`, run through RunServed.
class ServedTimePageSource final : public ITimePageSource {
 public:
  explicit ServedTimePageSource(ITimePageSource& source) : m_source(source) {}
  TimePage FetchTimePage(int32_t accessType) override {
    TimePage page;
    RunServed([&] { page = m_source.FetchTimePage(accessType); });
    return page;
  }
  std::u16string HostName() const override { return m_source.HostName(); }

 private:
  ITimePageSource& m_source;
};

// `clock`, with its change (which may wait on the system) run through RunServed; the
// readings stay direct.
class ServedClock final : public IClock {
 public:
  explicit ServedClock(IClock& clock) : m_clock(clock) {}
  void GetLocalTime(SYSTEMTIME* st) override { m_clock.GetLocalTime(st); }
  using IClock::SetLocalTime;
  bool SetLocalTime(const SYSTEMTIME* st, std::chrono::nanoseconds heldAt) override {
    bool set = false;
    RunServed([&] { set = m_clock.SetLocalTime(st, heldAt); });
    return set;
  }
  std::chrono::nanoseconds MonotonicNow() override { return m_clock.MonotonicNow(); }

 private:
  IClock& m_clock;
};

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
