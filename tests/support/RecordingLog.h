// SPDX-License-Identifier: MIT
// A log for tests: keeps every message as handed in. Given a clock, it also lets
// typing time pass on it, 30 ms per UTF-16 unit as the progress log types.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/FakeClock.h"
#include "sync/ILog.h"

class RecordingLog final : public ILog {
 public:
  static constexpr std::chrono::milliseconds kPerUnit{30};

  explicit RecordingLog(FakeClock* typingClock = nullptr) : typingClock(typingClock) {}

  std::vector<std::u16string> messages;  // since the last Clear
  int clears = 0;
  FakeClock* typingClock;  // null: typing takes no time

  void Clear() override {
    ++clears;
    messages.clear();
  }

  void AppendLog(std::u16string message) override {
    if (typingClock != nullptr)
      typingClock->Advance(kPerUnit * static_cast<int64_t>(message.size()));
    messages.push_back(std::move(message));
  }
};
