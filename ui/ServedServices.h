// SPDX-License-Identifier: MIT
// A command's fetch and clock change, each run through RunServed (ui/ServedSteps.h), so
// that the window's thread serves its events while they wait; the clock's readings stay
// direct. The same on every window layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "sync/TimePageSource.h"
#include "ui/ServedSteps.h"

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

// `clock`, with its change (which may wait on the system's time service and its
// authorisation) run through RunServed.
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
