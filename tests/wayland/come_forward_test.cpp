// SPDX-License-Identifier: MIT
// A second launch under a Wayland compositor brings the running copy's window forward
// when its launcher gave it an activation token: sway focuses the window that
// activates with it, away from another program's window that had the focus.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/NestedCompositor.h"
#include "support/ScopedEnvironment.h"
#include "wayland/SwayTree.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Generous: the program starts slowly under the sanitizers.
constexpr auto kStartUp = 30s;

// Waits until sway's focused window is that of `pid`, woken by each of sway's window
// events (`events` is the log of a subscription to them).
bool WaitForFocus(NestedCompositor& nested, const std::string& events, pid_t pid) {
  return WaitForFile(
      events, [&](const std::string&) { return FocusedPid(nested) == pid; }, kStartUp);
}

}  // namespace

TEST(ComeForward, SecondLaunchWithATokenFocusesTheRunningWindow) {
  NestedCompositor nested({NestedCompositor::Kind::Sway});
  if (!nested.Ready()) GTEST_SKIP() << "no sway on this machine: " << nested.Error();
  const ScopedEnvironment platform("QT_QPA_PLATFORM", "wayland");
  // The start-up the process tests run, which tells when it answers and comes forward.
  const ScopedEnvironment trace("HORVANE_TEST_EVENTS", "1");

  const std::string events = nested.LogPath("window-events");
  // Line-buffered: swaymsg leaves a file's buffer to fill. sway answers a subscription
  // to ticks with a first tick at once: from then on the window events come.
  TiedChild subscription({"/usr/bin/stdbuf", "-oL", "/usr/bin/swaymsg", "--raw", "--monitor",
                          "--type", "subscribe", "[\"window\", \"tick\"]"},
                         events);
  ASSERT_TRUE(WaitForFileText(events, "\"first\": true", kStartUp, &subscription))
      << FileText(events);

  const std::string firstLog = nested.LogPath("first");
  TiedChild first({HORVANE_TRACED_EXE}, firstLog);
  ASSERT_TRUE(WaitForFileText(firstLog, "horvane: answering\n", kStartUp, &first))
      << FileText(firstLog);
  ASSERT_TRUE(WaitForFocus(nested, events, first.Pid()));

  // Another program takes the focus: a copy under another path, which runs on its own.
  const std::string other = nested.Dir() + "/other-horvane";
  std::filesystem::copy_file(HORVANE_EXE, other);
  ASSERT_EQ(chmod(other.c_str(), 0700), 0);
  const std::string otherLog = nested.LogPath("other");
  TiedChild second({other}, otherLog);
  ASSERT_TRUE(WaitForFocus(nested, events, second.Pid())) << FileText(otherLog);

  // What a launcher does: a token from the compositor, handed over in the environment.
  const std::string token = nested.Output({HORVANE_ACTIVATION_TOKEN_EXE});
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(token.find_first_of(" \t"), std::string::npos) << token;
  const ScopedEnvironment given("XDG_ACTIVATION_TOKEN", token.substr(0, token.find('\n')).c_str());
  const std::string againLog = nested.LogPath("again");
  TiedChild again({HORVANE_TRACED_EXE}, againLog);
  EXPECT_EQ(again.Wait(kStartUp), 255) << FileText(againLog);

  ASSERT_TRUE(WaitForFileText(firstLog, "horvane: front CClockDialog\n", kStartUp, &first));
  EXPECT_TRUE(WaitForFocus(nested, events, first.Pid()))
      << "focused: " << FocusedPid(nested) << ", first copy: " << first.Pid() << "\n"
      << FileText(firstLog);
}
