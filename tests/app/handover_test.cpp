// SPDX-License-Identifier: MIT
// The one-copy rule between real processes of the program: a second launch hands
// over and ends, at once even while the running copy is busy in a command; a copy
// under another path runs on its own; a copy that crashed is no obstacle; and a
// launch that finds no window starts after about ten seconds. The processes run the
// program's start-up built with the trace lines and the loopback time page these
// tests watch and steer (horvane-traced); the program itself has neither.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "app/SingleInstance.h"
#include "support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Generous: the program may start slowly under the sanitizers.
constexpr int kStartUpMs = 30000;

// Lines the program's start-up writes when the test build of it (TracedProgram.cpp)
// runs with HORVANE_TEST_EVENTS set.
const QByteArray kMainWindow = "horvane: main window\n";
const QByteArray kAnswering = "horvane: answering\n";
const QByteArray kCameForward = "horvane: front CClockDialog\n";
const QByteArray kHandedOver = "horvane: handed over at look ";
const QByteArray kHandedOverAtOnce = "horvane: handed over at look 1\n";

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

  Copy& Launch(const QString& exe, const QStringList& arguments = {},
               const std::vector<std::pair<QString, QString>>& extra = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(Path("config").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(Path("run").string()));
    environment.insert("HORVANE_TEST_EVENTS", "1");
    for (const auto& [name, value] : extra) environment.insert(name, value);
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(exe, arguments);
    m_copies.push_back({std::move(process), {}});
    return m_copies.back();
  }

  // The lock the program takes for the executable at `exe`, and its socket.
  InstancePaths PathsOf(const fs::path& exe) const {
    return InstancePathsFor(Path("run"), InstanceKey(fs::canonical(exe)));
  }
  fs::path LockOf(const fs::path& exe) const { return PathsOf(exe).lock; }

  // Expects `copy` to have ended as a launch that handed over: status 255, no window.
  static void ExpectHandedOver(Copy& copy) {
    copy.output += copy.process->readAll();
    EXPECT_EQ(copy.process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(copy.process->exitCode(), 255);
    EXPECT_TRUE(copy.output.contains(kHandedOver)) << copy.output.constData();
    EXPECT_FALSE(copy.output.contains(kMainWindow)) << copy.output.constData();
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
    Copy& first = Launch(HORVANE_TRACED_EXE, c.arguments);
    ASSERT_TRUE(first.WaitFor(kAnswering, kStartUpMs)) << first.output.constData();

    Copy& second = Launch(HORVANE_TRACED_EXE, c.arguments);
    ASSERT_TRUE(second.process->waitForFinished(kStartUpMs)) << second.output.constData();
    ExpectHandedOver(second);

    EXPECT_TRUE(first.WaitFor(kCameForward, kStartUpMs)) << first.output.constData();
    EXPECT_EQ(first.output.count(kMainWindow), 1);
    EXPECT_EQ(first.process->state(), QProcess::Running);

    first.process->kill();
    first.process->waitForFinished(kStartUpMs);
  }
}

TEST_F(HandoverProcesses, SecondLaunchWhileTheRunningCopyIsBusyEndsAtOnce) {
  // The running copy's GET waits on a server that holds its answer until this test
  // lets go; the fetch itself would give up after 30 s.
  auto server = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::Reply::Stall());
  m_copies.reserve(2);
  Copy& first = Launch(
      HORVANE_TRACED_EXE, {},
      {{"HORVANE_TEST_TIME_PORT", QString::number(server->Port())}, {"HORVANE_TEST_PRESS", "GET"}});
  ASSERT_TRUE(first.WaitFor(kAnswering, kStartUpMs)) << first.output.constData();
  ASSERT_TRUE(server->WaitForRequests(1, std::chrono::milliseconds(kStartUpMs)));
  // From here the first copy's GET waits in the fetch: its window still serves its loop,
  // but a request to come forward is kept until the command has returned.

  QElapsedTimer launched;
  launched.start();
  Copy& second = Launch(HORVANE_TRACED_EXE);
  // 15 s of the answer's hold leave the fetch's own bound far off, so the first copy
  // is still busy whenever the second ends within it.
  ASSERT_TRUE(second.process->waitForFinished(15000)) << second.output.constData();
  const qint64 elapsed = launched.elapsed();
  ExpectHandedOver(second);
  // At the first look: it did not wait for the busy copy's loop, nor for its window.
  EXPECT_TRUE(second.output.contains(kHandedOverAtOnce)) << second.output.constData();
  EXPECT_FALSE(first.WaitFor(kCameForward, 0)) << first.output.constData();
  std::printf("second launch ended after %lld ms while the first copy was busy\n",
              static_cast<long long>(elapsed));
  RecordProperty("handover_ms", static_cast<int>(elapsed));

  server.reset();  // the answer is let go: the GET ends and the kept request is served
  EXPECT_TRUE(first.WaitFor(kCameForward, kStartUpMs)) << first.output.constData();
  EXPECT_EQ(first.output.count(kMainWindow), 1);
  EXPECT_EQ(first.process->state(), QProcess::Running);
}

TEST_F(HandoverProcesses, CopyThatCrashedIsNoObstacleToTheNext) {
  m_copies.reserve(3);
  Copy& crashed = Launch(HORVANE_TRACED_EXE);
  ASSERT_TRUE(crashed.WaitFor(kAnswering, kStartUpMs)) << crashed.output.constData();
  crashed.process->kill();  // SIGKILL: nothing of the program's own runs any more
  ASSERT_TRUE(crashed.process->waitForFinished(kStartUpMs));
  ASSERT_TRUE(fs::exists(PathsOf(HORVANE_TRACED_EXE).lock));
  ASSERT_TRUE(fs::exists(PathsOf(HORVANE_TRACED_EXE).socket));  // a socket nobody listens on

  // The next launch takes the lock (only a holder answers) and opens its window...
  Copy& next = Launch(HORVANE_TRACED_EXE);
  ASSERT_TRUE(next.WaitFor(kAnswering, kStartUpMs)) << next.output.constData();
  EXPECT_FALSE(next.output.contains(kHandedOver)) << next.output.constData();
  // ...and the launch after it hands over to it.
  Copy& later = Launch(HORVANE_TRACED_EXE);
  ASSERT_TRUE(later.process->waitForFinished(kStartUpMs)) << later.output.constData();
  ExpectHandedOver(later);
  EXPECT_TRUE(next.WaitFor(kCameForward, kStartUpMs)) << next.output.constData();
  EXPECT_EQ(next.process->state(), QProcess::Running);
}

TEST_F(HandoverProcesses, EachCopyRunsOnItsOwn) {
  // A copy of the program under another path has a lock of its own.
  const QString elsewhere = QString::fromStdString(Path("elsewhere").string());
  ASSERT_EQ(::mkdir(elsewhere.toLocal8Bit().constData(), 0700), 0);
  const QString copied = elsewhere + "/horvane";
  ASSERT_TRUE(QFile::copy(HORVANE_TRACED_EXE, copied));
  ASSERT_TRUE(QFile::setPermissions(copied, QFile::ReadOwner | QFile::ExeOwner));

  struct Case {
    const char* name;
    QString firstExe;
    QString secondExe;
    bool lockBlocked;   // something stands where the lock file should be
    bool holdsTheLock;  // whether each copy serves later launches
  } const cases[] = {
      {"copy under another path", HORVANE_TRACED_EXE, copied, false, true},
      {"no lock can be made", HORVANE_TRACED_EXE, HORVANE_TRACED_EXE, true, false},
  };
  m_copies.reserve(2 * std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lockBlocked) {
      fs::remove(LockOf(HORVANE_TRACED_EXE));
      fs::create_directory(LockOf(HORVANE_TRACED_EXE));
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
  const fs::path lock = LockOf(HORVANE_TRACED_EXE);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  QElapsedTimer waited;
  waited.start();
  Copy& copy = Launch(HORVANE_TRACED_EXE);
  const bool started = copy.WaitFor(kMainWindow, 40 * 250 + kStartUpMs);
  const qint64 elapsed = waited.elapsed();
  ::close(fd);

  ASSERT_TRUE(started) << copy.output.constData();
  EXPECT_GE(elapsed, 40 * 250 - 500);  // 40 looks, 250 ms apart
  EXPECT_FALSE(copy.output.contains(kAnswering)) << copy.output.constData();
  EXPECT_EQ(copy.process->state(), QProcess::Running);
}

}  // namespace
