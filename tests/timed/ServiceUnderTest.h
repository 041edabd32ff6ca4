// SPDX-License-Identifier: MIT
// The service as the in-process tests run it, started on a free port of `address` and
// stopped with the test, and what makes an answer a time page.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/UniqueFd.h"
#include "timed/Listener.h"
#include "timed/PageClock.h"
#include "timed/RawHttp.h"
#include "timed/TimeService.h"

class ServiceUnderTest {
 public:
  explicit ServiceUnderTest(const TimeServiceOptions& options, const char* address = "127.0.0.1",
                            const PageClock& clock = PageClock::Real())
      : m_service(options, clock) {
    std::string error;
    UniqueFd listener = OpenListener({address, 0}, 1024, &error);
    EXPECT_TRUE(listener.Valid()) << error;
    EXPECT_TRUE(m_service.Start(std::move(listener), &error)) << error;
  }
  uint16_t Port() const { return m_service.Port(); }
  TimeService& Get() { return m_service; }

 private:
  TimeService m_service;
};

inline bool IsPage(const rawhttp::Answer& answer) {
  return answer.complete && answer.status == 200 && answer.body.find(" UTC<") != std::string::npos;
}
