// SPDX-License-Identifier: MIT
// What the program has loaded once its window is up: no command has run, so the
// HTTP stack it loads on the first fetch must not be in the process yet, and Qt's
// network library never is (the one-copy check speaks plain sockets).
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "bench/FirstPaintProbe.h"

#include <gtest/gtest.h>

namespace {

// Generous: the program may start slowly under the sanitizers.
constexpr int kStartUpMs = 30000;

TEST(StartupLoad, OpenWindowHasNoHttpStackLoaded) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  environment.insert("XDG_CONFIG_HOME", root.filePath("config"));
  environment.insert("XDG_RUNTIME_DIR", root.path());
  QProcess program;
  program.setProcessEnvironment(environment);
  // The program's own start-up, with the probe that tells when its window is up.
  program.start(HORVANE_PROBED_EXE);

  QByteArray output;
  QElapsedTimer timer;
  timer.start();
  while (!output.contains(kFirstPaintLine) && timer.elapsed() < kStartUpMs &&
         program.state() != QProcess::NotRunning) {
    program.waitForReadyRead(100);
    output += program.readAllStandardOutput();
  }
  ASSERT_TRUE(output.contains(kFirstPaintLine)) << program.readAllStandardError().constData();

  QFile maps(QStringLiteral("/proc/%1/maps").arg(program.processId()));
  ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
  const QByteArray mapped = maps.readAll();
  program.kill();
  program.waitForFinished(kStartUpMs);
  EXPECT_TRUE(mapped.contains("libQt6Widgets"));  // the listing is the program's
  for (const char* library : {"libcurl", "libhorvane-http", "libssh2", "libldap", "libQt6Network"})
    EXPECT_FALSE(mapped.contains(library)) << library;
}

}  // namespace
