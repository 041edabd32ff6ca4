// What users run carries no switch a test or a benchmark turns on: the start-up's
// test and benchmark builds (horvane-traced, horvane-probed) bring their own.
#include <QFile>

#include <gtest/gtest.h>

namespace {

TEST(ShippedProgram, NamesNoTestOrBenchmarkVariable) {
  QFile program(HORVANE_EXE);
  ASSERT_TRUE(program.open(QIODevice::ReadOnly));
  const QByteArray bytes = program.readAll();
  ASSERT_TRUE(bytes.contains("CClockDialog"));  // the bytes are the program's
  for (const char* name : {"HORVANE_TEST", "HORVANE_BENCH", "first paint"})
    EXPECT_FALSE(bytes.contains(name)) << name;
}

}  // namespace
