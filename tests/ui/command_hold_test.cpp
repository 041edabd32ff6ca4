// SPDX-License-Identifier: MIT
// What comes while a command waits in a blocking step, as a later launch's request to
// come forward does, is kept for when the command has returned; outside a command it
// is done at once.
#include "ui/CommandHold.h"

#include <QTest>
#include <QTimer>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(AfterCommand, WaitsForTheCommandThatIsWaitingAndNotOtherwise) {
  std::vector<std::string> order;
  {
    const CommandHold hold;
    std::promise<void> left;
    // Served by the window's loop while the blocking step below waits.
    QTimer::singleShot(0, [&] {
      AfterCommand([&] { order.push_back("came forward"); });
      order.push_back("asked");
      left.set_value();
    });
    const std::future<void> asked = left.get_future();
    RunServed([&] { ASSERT_EQ(asked.wait_for(30s), std::future_status::ready); });
    order.push_back("command returned");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"asked", "command returned"}));
  QTRY_COMPARE_WITH_TIMEOUT(order.size(), std::size_t{3}, 10000);
  EXPECT_EQ(order.back(), "came forward");

  AfterCommand([&] { order.push_back("at once"); });
  EXPECT_EQ(order.back(), "at once");
}

}  // namespace
