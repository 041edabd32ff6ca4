// The one-copy rule between real processes of the program: a second launch hands
// over and ends, a copy under another path runs on its own, and a launch that gets
// no answer starts after about ten seconds.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/SingleInstance.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Generous: the program may start slowly under the sanitizers.
constexpr int kStartUpMs = 30000;

// Lines the program writes when HORVANE_TEST_EVENTS is set.
const QByteArray kMainWindow = "horvane: main window\n";
const QByteArray kAnswering = "horvane: answering\n";
const QByteArray kCameForward = "horvane: front CClockDialog\n";
const QByteArray kHandedOver = "horvane: handed over\n";

struct Copy {
  std::unique_ptr<QProcess> process;
  QByteArray output;  // stdout and stderr together, as read so far

  // Reads until `line` has been written, the process ends or `ms` pass.
  bool WaitFor(const QByteArray& line, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!output.contains(line)) {
      const int left = ms - static_cast<int>(timer.elapsed());
      if (left <= 0 || process->state() == QProcess::NotRunning) break;
      process->waitForReadyRead(std::min(left, 100));
      output += process->readAll();
    }
    output += process->readAll();
    return output.contains(line);
  }
};

class HandoverProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_root.isValid());
    ASSERT_EQ(::mkdir(Path("config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Path("run").c_str(), 0700), 0);
  }

  void TearDown() override {
    for (Copy& copy : m_copies) {
      copy.process->kill();
      copy.process->waitForFinished(kStartUpMs);
    }
  }

  fs::path Path(const char* name) const { return fs::path(m_root.path().toStdString()) / name; }

  Copy& Launch(const QString& exe, const QStringList& arguments = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(Path("config").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(Path("run").string()));
    environment.insert("HORVANE_TEST_EVENTS", "1");
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(exe, arguments);
    m_copies.push_back({std::move(process), {}});
    return m_copies.back();
  }

  // The lock the program takes for the executable at `exe`.
  fs::path LockOf(const fs::path& exe) const {
    return InstancePathsFor(Path("run"), InstanceKey(fs::canonical(exe))).lock;
  }

  QTemporaryDir m_root;
  std::vector<Copy> m_copies;  // not reallocated while a test holds a reference
};

TEST_F(HandoverProcesses, SecondLaunchBringsTheRunningCopyForwardAndEnds) {
  struct Case {
    const char* name;
    QStringList arguments;  // given to both copies; the program reads none
  } const cases[] = {
      {"no arguments", {}},
      {"arguments", {"--help", "SET", "-x", "/tmp/other"}},
  };
  m_copies.reserve(2 * std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Copy& first = Launch(HORVANE_EXE, c.arguments);
    ASSERT_TRUE(first.WaitFor(kAnswering, kStartUpMs)) << first.output.constData();

    Copy& second = Launch(HORVANE_EXE, c.arguments);
    ASSERT_TRUE(second.process->waitForFinished(kStartUpMs)) << second.output.constData();
    second.output += second.process->readAll();
    EXPECT_EQ(second.process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process->exitCode(), 255);
    EXPECT_TRUE(second.output.contains(kHandedOver)) << second.output.constData();
    EXPECT_FALSE(second.output.contains(kMainWindow)) << second.output.constData();

    EXPECT_TRUE(first.WaitFor(kCameForward, kStartUpMs)) << first.output.constData();
    EXPECT_EQ(first.output.count(kMainWindow), 1);
    EXPECT_EQ(first.process->state(), QProcess::Running);

    first.process->kill();
    first.process->waitForFinished(kStartUpMs);
  }
}

TEST_F(HandoverProcesses, EachCopyRunsOnItsOwn) {
  // A copy of the program under another path has a lock of its own.
  const QString elsewhere = QString::fromStdString(Path("elsewhere").string());
  ASSERT_EQ(::mkdir(elsewhere.toLocal8Bit().constData(), 0700), 0);
  const QString copied = elsewhere + "/horvane";
  ASSERT_TRUE(QFile::copy(HORVANE_EXE, copied));
  ASSERT_TRUE(QFile::setPermissions(copied, QFile::ReadOwner | QFile::ExeOwner));

  struct Case {
    const char* name;
    QString firstExe;
    QString secondExe;
    bool lockBlocked;   // something stands where the lock file should be
    bool holdsTheLock;  // whether each copy serves later launches
  } const cases[] = {
      {"copy under another path", HORVANE_EXE, copied, false, true},
      {"no lock can be made", HORVANE_EXE, HORVANE_EXE, true, false},
  };
  m_copies.reserve(2 * std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lockBlocked) {
      fs::remove(LockOf(HORVANE_EXE));
      fs::create_directory(LockOf(HORVANE_EXE));
    }
    Copy& first = Launch(c.firstExe);
    ASSERT_TRUE(first.WaitFor(kMainWindow, kStartUpMs)) << first.output.constData();
    Copy& second = Launch(c.secondExe);
    ASSERT_TRUE(second.WaitFor(kMainWindow, kStartUpMs)) << second.output.constData();
    for (Copy* copy : {&first, &second}) {
      EXPECT_EQ(copy->WaitFor(kAnswering, c.holdsTheLock ? kStartUpMs : 0), c.holdsTheLock)
          << copy->output.constData();
      EXPECT_EQ(copy->process->state(), QProcess::Running);
      copy->process->kill();
      copy->process->waitForFinished(kStartUpMs);
    }
  }
}

TEST_F(HandoverProcesses, LaunchThatGetsNoAnswerStartsAfterAboutTenSeconds) {
  // This test holds the lock as a copy that never gets its window up would.
  const fs::path lock = LockOf(HORVANE_EXE);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  QElapsedTimer waited;
  waited.start();
  Copy& copy = Launch(HORVANE_EXE);
  const bool started = copy.WaitFor(kMainWindow, 40 * 250 + kStartUpMs);
  const qint64 elapsed = waited.elapsed();
  ::close(fd);

  ASSERT_TRUE(started) << copy.output.constData();
  EXPECT_GE(elapsed, 40 * 250 - 500);  // 40 looks, 250 ms apart
  EXPECT_FALSE(copy.output.contains(kAnswering)) << copy.output.constData();
  EXPECT_EQ(copy.process->state(), QProcess::Running);
}

}  // namespace
