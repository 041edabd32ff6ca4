// The one-copy rule inside one process: the private folder, the names, the
// request and its answer, and which windows come forward in which order.
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Start = SingleInstance::Start;

namespace {

fs::path PathOf(const QTemporaryDir& dir) {
  return fs::path(dir.path().toStdString());
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. A path that
// cannot be examined gives 0, which never equals the expected 0700.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs Claim on another thread, as a second process would, while this thread
// serves the running copy's socket.
Start ClaimFromAnotherThread(const fs::path& folder, const std::string& key, const fs::path& exe,
                             int attempts, std::chrono::milliseconds interval) {
  // The flag is atomic because this thread polls it while the other one sets it; start is a plain
  // variable and is read only after the join. Joining straight away would stop this thread's event
  // loop, and the request would go unanswered.
  std::atomic<bool> done{false};
  Start start = Start::Running;
  std::thread asking([&] {
    SingleInstance later(folder, key, exe, attempts, interval);
    start = later.Claim();
    done = true;
  });
  while (!done) QTest::qWait(5);
  asking.join();
  return start;
}

}  // namespace

TEST(PrivateRuntimeFolder, TakesOnlyFoldersNobodyElseMayEnter) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const fs::path base = PathOf(root);
  // The name carries the effective user id, so user 1000 gets tmp/horvane-1000. It has to match
  // the name PrivateRuntimeFolder builds for itself.
  const fs::path ownFallback = base / "tmp" / ("horvane-" + std::to_string(::geteuid()));

  struct Case {
    const char* name;
    const char* runtime;      // relative to root; nullptr: unset
    mode_t runtimeMode;       // 0: create no folder
    const char* fallbackSet;  // how the fallback is found: "", "open", "link"
    const char* expected;     // "runtime", "fallback" or "none"
  } const cases[] = {
      {"private runtime folder", "run", 0700, "", "runtime"},
      {"runtime folder others may read", "run", 0755, "", "fallback"},
      {"runtime folder others may write", "run", 0733, "", "fallback"},
      {"runtime folder missing", "run", 0, "", "fallback"},
      {"runtime variable unset", nullptr, 0, "", "fallback"},
      {"runtime variable relative", "relative", 0700, "", "fallback"},
      {"fallback made by someone open to all", nullptr, 0, "open", "none"},
      {"fallback is a link to a private folder", nullptr, 0, "link", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins without the folders of the one before; a fallback left over from an earlier
    // case would otherwise be found instead of made.
    fs::remove_all(base / "tmp");
    fs::remove_all(base / "run");
    fs::create_directory(base / "tmp");
    if (c.runtimeMode != 0) {
      // The mode passed at creation is cut by the umask, so chmod sets the exact bits of the case
      // afterwards.
      fs::create_directory(base / "run");
      ::chmod((base / "run").c_str(), c.runtimeMode);
    }
    if (std::string(c.fallbackSet) == "open") {
      // The folder belongs to the user running the test, so its open mode alone has to get it
      // refused.
      fs::create_directory(ownFallback);
      ::chmod(ownFallback.c_str(), 0777);
    } else if (std::string(c.fallbackSet) == "link") {
      // The link's target is private and the user's own, so only the link itself can be the reason
      // for the refusal.
      fs::create_directory(base / "run");
      ::chmod((base / "run").c_str(), 0700);
      fs::create_directory_symlink(base / "run", ownFallback);
    }
    // In the relative case a private base/run does exist, but the text handed over is just "run",
    // which must be turned down for not being absolute.
    std::string runtime;
    if (c.runtime != nullptr)
      runtime = std::string(c.runtime) == "relative" ? "run" : (base / c.runtime).string();

    const std::optional<fs::path> folder =
        PrivateRuntimeFolder(c.runtime ? runtime.c_str() : nullptr, base / "tmp");

    const std::string expected = c.expected;
    if (expected == "none") {
      EXPECT_FALSE(folder.has_value());
    } else if (expected == "runtime") {
      EXPECT_EQ(folder, base / "run");
    } else {
      EXPECT_EQ(folder, ownFallback);
      // The test made only tmp, so the call itself must have created the fallback, closed to
      // everyone else.
      EXPECT_EQ(ModeOf(ownFallback), 0700u);
    }
  }
}

TEST(InstanceKey, NamesEachExactPathApartAndFitsASocketPath) {
  const std::string key = InstanceKey("/usr/bin/horvane");
  EXPECT_EQ(key, InstanceKey("/usr/bin/horvane"));
  EXPECT_NE(key, InstanceKey("/usr/bin/Horvane"));
  EXPECT_NE(key, InstanceKey("/usr/local/bin/horvane"));
  EXPECT_EQ(key.rfind("horvane-", 0), 0u);
  // Eight characters of prefix and 32 hexadecimal digits make 40. With the 20 bytes of the folder
  // used below, 19 remain for the rest of a socket path shorter than 80.
  EXPECT_EQ(key.size(), 8u + 32u);
  EXPECT_EQ(key.find_first_not_of("horvane-0123456789abcdef"), std::string::npos);
  // A socket path holds 107 bytes; the usual runtime folder leaves ample room.
  EXPECT_LT(InstancePathsFor("/run/user/4294967294", key).socket.native().size(), 80u);
}

class SingleInstanceClaim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    ::chmod(m_dir.path().toLocal8Bit().constData(), 0700);
    m_folder = PathOf(m_dir);
  }

  QTemporaryDir m_dir;
  fs::path m_folder;
  // No such file is needed: the path serves as text to compare and to derive the key from. It must
  // stay declared before m_key, which is initialised from it.
  const fs::path m_exe = "/opt/Horvane/bin/horvane";
  const std::string m_key = InstanceKey(m_exe);
};

TEST_F(SingleInstanceClaim, RunningCopyComesForwardForItsOwnPathIgnoringCase) {
  SingleInstance running(m_folder, m_key, m_exe);
  ASSERT_EQ(running.Claim(), Start::Running);
  int cameForward = 0;
  ASSERT_TRUE(running.Answer([&] { ++cameForward; }));

  // Every asker is given the running copy's key, since keys differ with letter case and would lead
  // to separate locks. What is tested is the comparison of the paths behind one key.
  struct Case {
    const char* name;
    fs::path asking;
    Start expected;
    int cameForward;
  } const cases[] = {
      {"same path", m_exe, Start::HandedOver, 1},
      {"same path in other letter case", "/OPT/horvane/BIN/Horvane", Start::HandedOver, 1},
      {"another executable under the same name", "/opt/other/horvane", Start::Unchecked, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cameForward = 0;
    EXPECT_EQ(ClaimFromAnotherThread(m_folder, m_key, c.asking, 3, 50ms), c.expected);
    EXPECT_EQ(cameForward, c.cameForward);
  }
}

TEST_F(SingleInstanceClaim, CopyWithoutAnAnswerGoesOnAlone) {
  struct Case {
    const char* name;
    bool listening;  // whether the holder of the lock serves its socket yet
  } const cases[] = {{"holder still starting", false}, {"holder listening", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends with each pass of the loop, which frees the lock so that the next case can claim it
    // again.
    SingleInstance running(m_folder, m_key, m_exe);
    ASSERT_EQ(running.Claim(), Start::Running);
    if (c.listening) {
      ASSERT_TRUE(running.Answer(nullptr));
    }
    // The holder's thread is kept busy, as by a long command: nobody reads the request.
    Start start = Start::Running;
    // Joined without turning the event loop, unlike ClaimFromAnotherThread, so even a listening
    // holder never gets to the request. The later copy gives up after its 4 attempts, 30 ms apart.
    std::thread asking([&] {
      SingleInstance later(m_folder, m_key, m_exe, 4, 30ms);
      start = later.Claim();
    });
    asking.join();
    EXPECT_EQ(start, Start::Unchecked);
  }
}

TEST_F(SingleInstanceClaim, LaterCopyTakesTheLockOnceTheRunningCopyHasEnded) {
  auto running = std::make_unique<SingleInstance>(m_folder, m_key, m_exe);
  ASSERT_EQ(running->Claim(), Start::Running);
  // Destroying the object stands for the end of the process: it must let go of the lock, and
  // whatever it leaves in the folder must not keep the next copy from listening.
  running.reset();
  SingleInstance next(m_folder, m_key, m_exe, 2, 10ms);
  EXPECT_EQ(next.Claim(), Start::Running);
  EXPECT_TRUE(next.Answer(nullptr));
}

TEST_F(SingleInstanceClaim, StartsUncheckedWhenNoLockCanBeMade) {
  {
    SingleInstance noFolder(std::nullopt, m_key, m_exe, 2, 10ms);
    EXPECT_EQ(noFolder.Claim(), Start::Unchecked);
    EXPECT_FALSE(noFolder.Answer(nullptr));
  }
  // A directory cannot be opened for writing, so the lock file can be neither made nor opened.
  fs::create_directory(InstancePathsFor(m_folder, m_key).lock);  // in the lock file's way
  SingleInstance blocked(m_folder, m_key, m_exe, 2, 10ms);
  EXPECT_EQ(blocked.Claim(), Start::Unchecked);
  EXPECT_FALSE(blocked.Answer(nullptr));
}

TEST_F(SingleInstanceClaim, LockIsAnExclusiveFlockOnTheNamedFile) {
  const fs::path lock = InstancePathsFor(m_folder, m_key).lock;
  SingleInstance running(m_folder, m_key, m_exe);
  ASSERT_EQ(running.Claim(), Start::Running);
  // A second open has an open file description of its own, so flock conflicts with the first even
  // inside one process.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(ModeOf(lock) & 077, 0u);
  ::close(fd);
}

TEST(BringWindowsToFront, MainWindowFirstModalPanelLastMinimisedRestored) {
  QDialog main;
  main.showFullScreen();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  QWidget other;
  other.show();
  // Never shown, so it must be absent from the returned order.
  QWidget hidden;
  QDialog panel(&main);
  panel.setWindowModality(Qt::ApplicationModal);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  // Adding the flag keeps the full screen state beside it, which the restored window must still
  // have.
  main.setWindowState(main.windowState() | Qt::WindowMinimized);
  ASSERT_TRUE(main.isMinimized());

  const QList<QWidget*> order = BringWindowsToFront(&main);

  EXPECT_EQ(order, (QList<QWidget*>{&main, &other, &panel}));
  EXPECT_FALSE(main.isMinimized());
  EXPECT_TRUE(main.isFullScreen());
  // The window system reports activation through the event loop, so the check is repeated until it
  // holds or times out.
  QTRY_COMPARE(QApplication::activeWindow(), &panel);
}
