// SPDX-License-Identifier: MIT
// The program's command line as a user types it, without a display: what is answered
// before the toolkit starts (help, version, mistakes) and what goes on to the toolkit,
// whose refusal then shows that it got the option.
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, AnswersItsOwnOptionsWithoutADisplayAndPassesTheToolkitsOn) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  struct Case {
    QStringList arguments;
    int status;
    const char* out;  // in standard output; nullptr: nothing there
    const char* err;  // in standard error; nullptr: nothing there
  } const cases[] = {
      {{"--help"}, 0, "Usage: horvane [OPTION]...", nullptr},
      {{"-h"}, 0, "Usage: horvane [OPTION]...", nullptr},
      {{"--help"}, 0, "-platform NAME", nullptr},
      {{"--help"}, 0, "man horvane", nullptr},
      {{"--version"}, 0, "horvane (Horvane) 1.0\n", nullptr},
      {{"-style", "fusion", "--version"}, 0, "horvane (Horvane) 1.0\n", nullptr},
      {{"--version", "--bogus"}, 0, "horvane (Horvane) 1.0\n", nullptr},
      {{"--bogus"}, 2, nullptr, "horvane: unknown option '--bogus'; see 'horvane --help'\n"},
      {{"-x", "--help"}, 2, nullptr, "unknown option '-x'"},
      {{"-platform=offscreen"}, 2, nullptr, "unknown option '-platform=offscreen'"},
      {{"SET"}, 2, nullptr, "horvane: unexpected argument 'SET'; see 'horvane --help'\n"},
      // The value of a toolkit option is no argument of the program's.
      {{"-platform", "no-such-platform"},
       255,
       nullptr,
       "Could not find the Qt platform plugin \"no-such-platform\""},
      {{"--platform", "no-such-platform", "-style=fusion", "-reverse"},
       255,
       nullptr,
       "Could not find the Qt platform plugin \"no-such-platform\""},
      {{"-platform", "xcb", "-display", ":97"}, 255, nullptr, "could not connect to display :97"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
      environment.remove(name);
    environment.insert("XDG_CONFIG_HOME", root.path() + "/config");
    environment.insert("XDG_RUNTIME_DIR", root.path());
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(HORVANE_EXE, c.arguments);
    ASSERT_TRUE(program.waitForFinished(60000));
    const QByteArray out = program.readAllStandardOutput();
    const QByteArray err = program.readAllStandardError();

    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << err.constData();
    EXPECT_EQ(program.exitCode(), c.status) << err.constData();
    if (c.out != nullptr)
      EXPECT_TRUE(out.contains(c.out)) << out.constData();
    else
      EXPECT_TRUE(out.isEmpty()) << out.constData();
    if (c.err != nullptr)
      EXPECT_TRUE(err.contains(c.err)) << err.constData();
    else
      EXPECT_TRUE(err.isEmpty()) << err.constData();
    // One line, and it is the whole answer.
    if (c.status == 2) {
      EXPECT_EQ(err.count('\n'), 1) << err.constData();
    }
  }
}

}  // namespace
