// SPDX-License-Identifier: MIT
// The program as a process when the toolkit cannot start: it ends with status 255
// before any window exists, says the toolkit's reason on standard error, and does
// not abort. It runs the start-up's traced build, whose lines show that no window
// was made; the start-up itself is the program's (RunClockApp).
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(ToolkitStart, NoDisplayOrNoPlatformPlugInEndsWithStatus255AndTheReason) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  struct Case {
    const char* name;
    const char* platform;
    const char* reason;  // part of what the toolkit says, besides its fatal line
  } const cases[] = {
      {"X11 without a display", "xcb", "could not connect to display"},
      {"no such platform plug-in", "no-such-platform",
       "Could not find the Qt platform plugin \"no-such-platform\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.insert("QT_QPA_PLATFORM", c.platform);
    environment.insert("XDG_CONFIG_HOME", root.path() + "/config");
    environment.insert("XDG_RUNTIME_DIR", root.path());
    environment.insert("HORVANE_TEST_EVENTS", "1");
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(HORVANE_TRACED_EXE, QStringList());
    ASSERT_TRUE(program.waitForFinished(60000));
    const QByteArray output = program.readAllStandardOutput();
    const QByteArray errors = program.readAllStandardError();

    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors.constData();  // no abort
    EXPECT_EQ(program.exitCode(), 255);
    EXPECT_TRUE(errors.contains("no Qt platform plugin could be initialized"))
        << errors.constData();
    EXPECT_TRUE(errors.contains(c.reason)) << errors.constData();
    EXPECT_FALSE(errors.contains("horvane: main window")) << errors.constData();
    EXPECT_TRUE(output.isEmpty()) << output.constData();
  }
}

}  // namespace
