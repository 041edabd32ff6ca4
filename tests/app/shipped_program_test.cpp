// SPDX-License-Identifier: MIT
// What users run carries no switch a test or a benchmark turns on: the start-up's
// test and benchmark builds (horvane-traced, horvane-probed) bring their own, and
// neither the HTTP module the program opens nor the time service reads one.
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>

namespace {

TEST(ShippedProgram, NamesNoTestOrBenchmarkVariable) {
  const QString besideProgram = QFileInfo(HORVANE_EXE).absolutePath();
  struct Shipped {
    QString path;
    const char* mark;  // shows that the bytes are that file's
  } const shipped[] = {
      {HORVANE_EXE, "CClockDialog"},
      {besideProgram + "/libhorvane-http.so", "HorvaneCreateTimePageSource"},
      {HORVANE_TIMED_EXE, "--per-address-limit"},
  };
  for (const Shipped& file : shipped) {
    SCOPED_TRACE(file.path.toStdString());
    QFile binary(file.path);
    ASSERT_TRUE(binary.open(QIODevice::ReadOnly));
    const QByteArray bytes = binary.readAll();
    ASSERT_TRUE(bytes.contains(file.mark));
    for (const char* name : {"HORVANE_TEST", "HORVANE_BENCH", "first paint"})
      EXPECT_FALSE(bytes.contains(name)) << name;
  }
}

}  // namespace
