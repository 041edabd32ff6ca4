// SPDX-License-Identifier: MIT
// The main window on a phone's screen under a Wayland compositor: weston maximises it
// below its panel, and the controls are laid out for the size it got, at scale 1 and 2.
// The window runs in a program of its own (layout_probe.cpp), which checks the controls.
#include <chrono>
#include <cstdio>
#include <string>

#include "support/NestedCompositor.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

TEST(PhoneLayout, ControlsFitTheWindowTheCompositorGives) {
  struct Case {
    const char* name;
    int width, height;    // the X screen, device pixels
    int outputScale;      // weston's
    const char* qtScale;  // QT_SCALE_FACTOR; nullptr: unset
  } const cases[] = {
      {"360 x 720", 360, 720, 1, nullptr},
      {"360 x 720 at output scale 2", 720, 1440, 2, nullptr},
      {"360 x 720 at Qt's scale 2", 360, 720, 1, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NestedCompositor nested({NestedCompositor::Kind::Weston, c.width, c.height, c.outputScale});
    if (!nested.Ready()) GTEST_SKIP() << "no weston on this machine: " << nested.Error();
    const ScopedEnvironment platform("QT_QPA_PLATFORM", "wayland");
    const ScopedEnvironment scale("QT_SCALE_FACTOR", c.qtScale);
    const std::string log = nested.LogPath("probe");
    TiedChild probe({HORVANE_LAYOUT_PROBE_EXE}, log);
    EXPECT_EQ(probe.Wait(std::chrono::seconds(60)), 0) << FileText(log);
    const std::string text = FileText(log);
    const size_t report = text.find("screen ");
    if (report != std::string::npos)
      std::printf("%s: %s\n", c.name,
                  text.substr(report, text.find('\n', report) - report).c_str());
  }
}
