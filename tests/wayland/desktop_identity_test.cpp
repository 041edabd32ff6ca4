// SPDX-License-Identifier: MIT
// The window's identity as desktops see it: under a Wayland compositor its app id is
// the desktop entry's name, and under X11 its WM_CLASS is what the entry's
// StartupWMClass says.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "bench/FirstPaintProbe.h"
#include "support/NestedCompositor.h"
#include "support/ScopedEnvironment.h"
#include "wayland/SwayTree.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr char kDesktopEntry[] = "com.quenbrook.Horvane.desktop";
// Generous: the program starts slowly under the sanitizers.
constexpr auto kStartUp = 30s;

// The value of `key` in the desktop entry as shipped; empty when it has none.
std::string DesktopEntryValue(const std::string& key) {
  std::ifstream entry(std::string(HORVANE_SOURCE_DIR) + "/data/" + kDesktopEntry);
  for (std::string line; std::getline(entry, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// The program's start-up with the first paint probe, named as the program is, since
// the window system takes the window's class from the executable's name.
std::string ProbedProgramNamedHorvane(NestedCompositor& nested) {
  const std::string named = nested.Dir() + "/horvane";
  std::filesystem::copy_file(HORVANE_PROBED_EXE, named);
  return named;
}

// The program on the platform given, until its window has reached the screen.
struct ShownProgram {
  ShownProgram(NestedCompositor& nested, const char* platform)
      : platform("QT_QPA_PLATFORM", platform),
        log(nested.LogPath("horvane")),
        program({ProbedProgramNamedHorvane(nested)}, log) {}
  bool Shown() { return WaitForFileText(log, kFirstPaintLine, kStartUp, &program); }

  ScopedEnvironment platform;
  std::string log;
  TiedChild program;
};

}  // namespace

TEST(DesktopIdentity, WaylandAppIdIsTheDesktopEntrysName) {
  NestedCompositor nested({NestedCompositor::Kind::Sway});
  if (!nested.Ready()) GTEST_SKIP() << "no sway on this machine: " << nested.Error();
  ShownProgram shown(nested, "wayland");
  ASSERT_TRUE(shown.Shown()) << FileText(shown.log);

  const std::string entry = kDesktopEntry;
  const std::string appId = entry.substr(0, entry.size() - std::string(".desktop").size());
  int windows = 0;
  for (const SwayWindow& window : SwayWindows(nested)) {
    if (window.pid != shown.program.Pid()) continue;
    ++windows;
    EXPECT_EQ(window.appId.toStdString(), appId);
  }
  EXPECT_EQ(windows, 1);
}

TEST(DesktopIdentity, X11WmClassIsTheDesktopEntrysStartupWMClass) {
  NestedCompositor nested({NestedCompositor::Kind::X11});
  if (!nested.Ready()) GTEST_SKIP() << "no Xvfb on this machine: " << nested.Error();
  ShownProgram shown(nested, "xcb");
  ASSERT_TRUE(shown.Shown()) << FileText(shown.log);

  // WM_CLASS(STRING) = "instance", "class": desktops match the class, some the instance.
  const std::string wmClass = nested.Output({"/usr/bin/xprop", "-name", "Horvane", "WM_CLASS"});
  std::smatch parts;
  ASSERT_TRUE(std::regex_search(wmClass, parts, std::regex("= \"([^\"]*)\", \"([^\"]*)\"")))
      << wmClass;
  const std::string startupWMClass = DesktopEntryValue("StartupWMClass");
  EXPECT_EQ(parts[2].str(), startupWMClass) << wmClass;
  EXPECT_EQ(parts[1].str(), startupWMClass) << wmClass;
}
