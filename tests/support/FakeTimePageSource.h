// SPDX-License-Identifier: MIT
// A time service for tests: answers each fetch from a script and remembers the
// access types it was asked with. Opens no connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/FakeClock.h"
#include "sync/TimePageSource.h"

class FakeTimePageSource final : public ITimePageSource {
 public:
  // With a clock, every fetched page arrives at the clock's MonotonicNow.
  explicit FakeTimePageSource(FakeClock* clock = nullptr) : m_clock(clock) {}

  // Answer i goes to fetch i; fetches past the end get the last answer again
  // (SessionFailed when the script is empty).
  std::vector<TimePage> script;
  std::vector<int32_t> accessTypes;
  std::u16string hostName = u"time.horvane.test";

  static TimePage Page(std::u16string text,
                       std::chrono::nanoseconds roundTrip = std::chrono::nanoseconds::zero()) {
    TimePage page;
    page.status = FetchStatus::Fetched;
    page.text = std::move(text);
    page.roundTrip = roundTrip;
    return page;
  }
  static TimePage Failure(FetchStatus status) {
    TimePage page;
    page.status = status;
    return page;
  }

  TimePage FetchTimePage(int32_t accessType) override {
    const size_t call = accessTypes.size();
    accessTypes.push_back(accessType);
    TimePage page;
    if (!script.empty()) page = script[call < script.size() ? call : script.size() - 1];
    if (m_clock != nullptr && page.status == FetchStatus::Fetched) {
      page.arrival = m_clock->MonotonicNow();
    }
    return page;
  }

  std::u16string HostName() const override { return hostName; }

 private:
  FakeClock* m_clock;
};
