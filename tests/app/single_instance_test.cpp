// SPDX-License-Identifier: MIT
// The one-copy rule inside one process: the private folder, the names, the
// request and when it is served.
#include "app/SingleInstance.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"
#include "support/QtWait.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Start = SingleInstance::Start;

namespace {

fs::path PathOf(const QTemporaryDir& dir) {
  return fs::path(dir.path().toStdString());
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct Claimed {
  Start start;
  int looks;
};

// Runs Claim on another thread, as a second process would, while this thread runs
// the running copy's event loop (serve) or stays busy, as a copy whose loop does not
// run (a step of a command that waits on nothing); a command's waits serve the loop.
Claimed ClaimFromAnotherThread(const fs::path& folder, const std::string& key, const fs::path& exe,
                               int attempts, std::chrono::milliseconds interval, bool serve = true,
                               const QByteArray& activationToken = {}) {
  std::atomic<bool> done{false};
  Claimed claimed{Start::Running, 0};
  std::thread asking([&] {
    SingleInstance later(folder, key, exe, attempts, interval);
    claimed.start = later.Claim(activationToken);
    claimed.looks = later.Looks();
    done = true;
  });
  while (serve && !done) QTest::qWait(5);
  asking.join();
  return claimed;
}

sockaddr_un AddressOf(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A socket of this thread's own that `attach` (::bind or ::connect, blocking) ties to
// `path`; invalid when it cannot be.
UniqueFd SocketAt(const fs::path& path, int (*attach)(int, const sockaddr*, socklen_t)) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = AddressOf(path);
  if (fd && attach(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fd.Reset();
  return fd;
}

// A socket file as a copy that crashed leaves it: nobody listens behind it.
void LeaveStaleSocket(const fs::path& path) {
  ASSERT_TRUE(SocketAt(path, ::bind));
}

// A connection of this thread's own to the socket at `path`, blocking.
UniqueFd ConnectTo(const fs::path& path) {
  return SocketAt(path, ::connect);
}

// Sends the whole of `line` in one go; false when the socket takes less.
bool Send(int fd, const std::string& line) {
  return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

// Whether the other end has hung up (without answering: nothing is ever answered);
// a reset when it left some of the request unread.
bool HungUp(int fd) {
  char byte;
  const ssize_t count = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return count == 0 || (count < 0 && errno == ECONNRESET);
}

struct Descriptors {
  int open = 0;     // how many this process has open
  int highest = 0;  // the highest of them
};
Descriptors OpenDescriptors() {
  Descriptors seen;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return seen;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    ++seen.open;
    seen.highest = std::max(seen.highest, std::atoi(entry->d_name));
  }
  ::closedir(fds);
  return seen;
}

// Lowers this process's soft limit of open files to `limit` for its lifetime.
class FileLimit {
 public:
  explicit FileLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    rlimit lowered = m_saved;
    lowered.rlim_cur = std::min(limit, m_saved.rlim_cur);
    m_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
  bool Lowered() const { return m_lowered; }
  static rlim_t Current() {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit m_saved{};
  bool m_lowered = false;
};

// Counts the socket activations an object receives.
class ActivationCounter final : public QObject {
 public:
  explicit ActivationCounter(QObject* notifier) { notifier->installEventFilter(this); }
  int Count() const { return m_count; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::SockAct) ++m_count;
    return false;
  }

 private:
  int m_count = 0;
};

}  // namespace

TEST(PrivateRuntimeFolder, TakesOnlyFoldersNobodyElseMayEnter) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const fs::path base = PathOf(root);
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
    fs::remove_all(base / "tmp");
    fs::remove_all(base / "run");
    fs::create_directory(base / "tmp");
    if (c.runtimeMode != 0) {
      fs::create_directory(base / "run");
      ::chmod((base / "run").c_str(), c.runtimeMode);
    }
    if (std::string(c.fallbackSet) == "open") {
      fs::create_directory(ownFallback);
      ::chmod(ownFallback.c_str(), 0777);
    } else if (std::string(c.fallbackSet) == "link") {
      fs::create_directory(base / "run");
      ::chmod((base / "run").c_str(), 0700);
      fs::create_directory_symlink(base / "run", ownFallback);
    }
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

  // Sends a request of the running copy's own path after whatever came before and
  // serves the loop until it has come forward for it: by then the earlier requests
  // have been judged, so `cameForward` less the marker's one call is final.
  void ExpectCameForwardBeforeMarker(const int& cameForward, int expected) {
    const int before = cameForward;
    const UniqueFd marker = ConnectTo(InstancePathsFor(m_folder, m_key).socket);
    ASSERT_TRUE(marker);
    const std::string line = m_exe.native() + "\n";
    ASSERT_TRUE(Send(marker.Get(), line));
    EXPECT_EVENTUALLY(HungUp(marker.Get()), kServeMs);
    EXPECT_EVENTUALLY(cameForward > before, kServeMs);
    EXPECT_EQ(cameForward - 1, expected);
  }

  static constexpr int kServeMs = 10000;
  QTemporaryDir m_dir;
  fs::path m_folder;
  const fs::path m_exe = "/opt/Horvane/bin/horvane";
  const std::string m_key = InstanceKey(m_exe);
};

TEST_F(SingleInstanceClaim, RunningCopyComesForwardForItsOwnPathIgnoringCase) {
  SingleInstance running(m_folder, m_key, m_exe);
  ASSERT_EQ(running.Claim(), Start::Running);
  int cameForward = 0;
  QByteArray token;
  ASSERT_TRUE(running.Answer([&] {
    ++cameForward;
    token = running.RequestActivationToken();
  }));

  struct Case {
    const char* name;
    fs::path asking;
    Start expected;
    int cameForward;
    QByteArray given = {};  // the launcher's activation token
    QByteArray token = {};  // the one the running copy came forward with
  } const cases[] = {
      {"same path", m_exe, Start::HandedOver, 1},
      {"same path in other letter case", "/OPT/horvane/BIN/Horvane", Start::HandedOver, 1},
      {"another executable under the same name", "/opt/other/horvane", Start::Unchecked, 0},
      {"with sway's token", m_exe, Start::HandedOver, 1, "1f0e9d", "1f0e9d"},
      {"with a start-up id", m_exe, Start::HandedOver, 1, "gnome-shell/h/7-pc_TIME12",
       "gnome-shell/h/7-pc_TIME12"},
      // A token that cannot travel is left out; the request stays.
      {"with a token of two words", m_exe, Start::HandedOver, 1, "two words"},
      {"with a token past the bound", m_exe, Start::HandedOver, 1, QByteArray(256, 'a')},
      {"with a control character", m_exe, Start::HandedOver, 1, "tab\there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cameForward = 0;
    const Claimed claimed =
        ClaimFromAnotherThread(m_folder, m_key, c.asking, 3, 50ms, true, c.given);
    EXPECT_EQ(claimed.start, c.expected);
    // The request is served once this loop comes round to it.
    if (c.cameForward > 0) EXPECT_EVENTUALLY_EQ(cameForward, c.cameForward, 5000);
    if (c.cameForward > 0) {
      EXPECT_EQ(token, c.token);
    }
    ExpectCameForwardBeforeMarker(cameForward, c.cameForward);
  }

  // The running copy judges each request by the same rule, whoever sends it, older
  // copies (the path alone) and newer ones (fields it does not know) alike, and checks
  // the token.
  struct Request {
    std::string line;
    bool hangsUp;  // the running copy has judged it (or refused it) and hung up
    int cameForward;
    QByteArray token = {};  // the activation token it came forward with
  } const requests[] = {
      {"%2Fopt%2FHorvane%2Fbin%2Fhorvane activation=kwin-42\n", true, 1, "kwin-42"},
      {"%2Fopt%2FHorvane%2Fbin%2Fhorvane later=1 activation=kwin-42 other\n", true, 1, "kwin-42"},
      {"%2Fopt%2FHorvane%2Fbin%2Fhorvane activation=\n", true, 1},
      {"%2Fopt%2FHorvane%2Fbin%2Fhorvane activation=" + std::string(300, 'x') + "\n", true, 1},
      {"%2Fopt%2FHorvane%2Fbin%2Fhorvane activation=a\x01z\n", true, 1},
      {"%2FOPT%2FHORVANE%2Fbin%2Fhorvane\n", true, 1},
      {"/opt/Horvane/bin/horvane\n", true, 1},
      {"/opt/other/horvane\n", true, 0},
      {"/opt/Horvane/bin/horvane", false, 0},
      // A line past the bound is refused before its end, whatever it would name.
      {std::string(20000, '/') + "/opt/Horvane/bin/horvane", true, 0},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(r.line.substr(0, 40));
    cameForward = 0;
    const UniqueFd peer = ConnectTo(InstancePathsFor(m_folder, m_key).socket);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(Send(peer.Get(), r.line));
    if (r.hangsUp) EXPECT_EVENTUALLY(HungUp(peer.Get()), 5000);
    if (r.cameForward > 0) {
      EXPECT_EQ(token, r.token);
    }
    ExpectCameForwardBeforeMarker(cameForward, r.cameForward);
  }
  EXPECT_TRUE(running.RequestActivationToken().isEmpty());  // only while it is served
}

TEST(TakeActivationToken, ReadsTheLaunchersTokenOnceAndLeavesNoneForChildren) {
  struct Case {
    const char* activation;  // XDG_ACTIVATION_TOKEN; nullptr: unset
    const char* startupId;   // DESKTOP_STARTUP_ID; nullptr: unset
    QByteArray expected;
  } const cases[] = {
      {"wl-token", "x11-id_TIME5", "wl-token"},
      {nullptr, "x11-id_TIME5", "x11-id_TIME5"},
      {"", "x11-id_TIME5", "x11-id_TIME5"},
      {nullptr, nullptr, ""},
      {"with space", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.activation ? c.activation : "(unset)");
    const ScopedEnvironment activation("XDG_ACTIVATION_TOKEN", c.activation);
    const ScopedEnvironment startupId("DESKTOP_STARTUP_ID", c.startupId);
    EXPECT_EQ(TakeActivationToken(), c.expected);
    EXPECT_FALSE(qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("DESKTOP_STARTUP_ID"));
    EXPECT_TRUE(TakeActivationToken().isEmpty());
  }
}

TEST_F(SingleInstanceClaim, BusyCopyWithItsWindowGetsTheRequestLaterAndTheLaunchEndsAtOnce) {
  const int attempts = 4;
  struct Case {
    const char* name;
    bool announced;    // the holder's window exists, so it listens
    bool staleSocket;  // a copy that crashed left its socket file behind
    Start expected;
    int looks;
  } const cases[] = {
      {"holder busy with its window announced", true, false, Start::HandedOver, 1},
      {"holder still starting", false, false, Start::Unchecked, attempts},
      {"holder still starting, stale socket of a crashed copy", false, true, Start::Unchecked,
       attempts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SingleInstance running(m_folder, m_key, m_exe);
    ASSERT_EQ(running.Claim(), Start::Running);
    if (c.staleSocket) {
      ASSERT_NO_FATAL_FAILURE(LeaveStaleSocket(InstancePathsFor(m_folder, m_key).socket));
    }
    int cameForward = 0;
    if (c.announced) {
      ASSERT_TRUE(running.Answer([&] { ++cameForward; }));
    }

    // This thread stays busy meanwhile, its loop not running: nobody reads the request.
    const Claimed claimed = ClaimFromAnotherThread(m_folder, m_key, m_exe, attempts, 30ms, false);
    EXPECT_EQ(claimed.start, c.expected);
    EXPECT_EQ(claimed.looks, c.looks);
    EXPECT_EQ(cameForward, 0);
    if (c.announced) EXPECT_EVENTUALLY_EQ(cameForward, 1, 5000);  // the loop runs again
    fs::remove(InstancePathsFor(m_folder, m_key).socket);
  }
}

TEST_F(SingleInstanceClaim, LaterCopyTakesTheLockOnceTheRunningCopyHasEnded) {
  auto running = std::make_unique<SingleInstance>(m_folder, m_key, m_exe);
  ASSERT_EQ(running->Claim(), Start::Running);
  ASSERT_TRUE(running->Answer(nullptr));
  running.reset();
  {
    SingleInstance next(m_folder, m_key, m_exe, 2, 10ms);
    EXPECT_EQ(next.Claim(), Start::Running);
    EXPECT_EQ(next.Looks(), 0);
    EXPECT_TRUE(next.Answer(nullptr));
  }

  // A holder that ends while a later copy is looking for its window makes way at once,
  // not after all the looks.
  auto starting = std::make_unique<SingleInstance>(m_folder, m_key, "/opt/Horvane/bin/other");
  ASSERT_EQ(starting->Claim(), Start::Running);
  // A socket that takes connections at the window's place, the holder naming another
  // executable: every look connects to it and goes on looking. The first connection
  // shows the later copy looking.
  const fs::path socket = InstancePathsFor(m_folder, m_key).socket;
  const UniqueFd window = SocketAt(socket, ::bind);
  ASSERT_TRUE(window);
  ASSERT_EQ(::listen(window.Get(), 16), 0);
  Claimed claimed{Start::Unchecked, 0};
  std::thread asking([&] {
    SingleInstance later(m_folder, m_key, m_exe, 1000, 10ms);
    claimed.start = later.Claim();
    claimed.looks = later.Looks();
  });
  pollfd looked{window.Get(), POLLIN, 0};
  const bool looking = ::poll(&looked, 1, 10000) == 1;
  starting.reset();
  asking.join();
  fs::remove(socket);
  EXPECT_TRUE(looking);
  EXPECT_EQ(claimed.start, Start::Running);
  EXPECT_GE(claimed.looks, 1);
  EXPECT_LT(claimed.looks, 1000);
}

TEST_F(SingleInstanceClaim, StartsUncheckedWhenNoLockCanBeMade) {
  {
    SingleInstance noFolder(std::nullopt, m_key, m_exe, 2, 10ms);
    EXPECT_EQ(noFolder.Claim(), Start::Unchecked);
    EXPECT_FALSE(noFolder.Answer(nullptr));
  }
  fs::create_directory(InstancePathsFor(m_folder, m_key).lock);  // in the lock file's way
  SingleInstance blocked(m_folder, m_key, m_exe, 2, 10ms);
  EXPECT_EQ(blocked.Claim(), Start::Unchecked);
  EXPECT_FALSE(blocked.Answer(nullptr));
}

TEST_F(SingleInstanceClaim, SilentConnectionsAreHungUpAndDoNotKeepALaunchOut) {
  SingleInstance running(m_folder, m_key, m_exe);
  ASSERT_EQ(running.Claim(), Start::Running);
  int cameForward = 0;
  ASSERT_TRUE(running.Answer([&] { ++cameForward; }));

  // Descriptors enough for the silent connections and the test, not for the running
  // copy to hold one more for each of them as well. Nothing is judged until the limit
  // is back: a failure report needs descriptors too.
  constexpr int kSilent = 300;
  std::vector<UniqueFd> silent;
  const auto stillHeard = [&] {
    return static_cast<int>(std::count_if(silent.begin(), silent.end(),
                                          [](const UniqueFd& fd) { return !HungUp(fd.Get()); }));
  };
  bool sent = false;
  bool served = false;
  int heardAfterLaunch = 0;
  {
    const Descriptors before = OpenDescriptors();
    const FileLimit limit(rlim_t(before.open) + kSilent + 64);
    ASSERT_TRUE(limit.Lowered());
    ASSERT_GT(FileLimit::Current(), rlim_t(before.highest));
    std::printf("%d silent connections under a limit of %llu open files\n", kSilent,
                static_cast<unsigned long long>(FileLimit::Current()));
    while (silent.size() < kSilent) {
      UniqueFd fd = ConnectTo(InstancePathsFor(m_folder, m_key).socket);
      if (!fd) break;
      silent.push_back(std::move(fd));
      if (silent.size() % 32 == 0) QCoreApplication::processEvents();  // the backlog drains
    }
    // A launch's request, sent from here: a thread would need descriptors of its own.
    const UniqueFd launch = ConnectTo(InstancePathsFor(m_folder, m_key).socket);
    const std::string line = m_exe.native() + "\n";
    sent = launch && ::send(launch.Get(), line.data(), line.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(line.size());
    served = sent && QTest::qWaitFor([&] { return cameForward == 1; }, 5000);
    heardAfterLaunch = stillHeard();
  }
  EXPECT_EQ(silent.size(), size_t(kSilent)) << "the running copy took every descriptor";
  // All but a handful are hung up on as they come, and none holds a launch out.
  EXPECT_TRUE(sent);
  EXPECT_TRUE(served);
  EXPECT_LE(heardAfterLaunch, 8);
  // The rest when their time to send a line is up.
  EXPECT_EVENTUALLY_EQ(stillHeard(), 0, 20000);
}

TEST_F(SingleInstanceClaim, NoDescriptorLeftPausesAcceptingInsteadOfSpinning) {
  SingleInstance running(m_folder, m_key, m_exe);
  ASSERT_EQ(running.Claim(), Start::Running);
  int cameForward = 0;
  ASSERT_TRUE(running.Answer([&] { ++cameForward; }));
  const QList<QObject*> children = running.findChildren<QObject*>();
  ASSERT_EQ(children.size(), 1);  // the listening socket's notifier
  const ActivationCounter activations(children.front());
  // One request served first lets the undefined-behaviour checker meet the types on
  // the way while it can still open the pipe it checks a new type with.
  const Claimed first = ClaimFromAnotherThread(m_folder, m_key, m_exe, 3, 50ms);
  ASSERT_EQ(first.start, Start::HandedOver);
  EXPECT_EVENTUALLY_EQ(cameForward, 1, 5000);
  const int activationsBefore = activations.Count();

  // A request waits in the backlog while the process has no descriptor to accept it.
  const UniqueFd asking = ConnectTo(InstancePathsFor(m_folder, m_key).socket);
  ASSERT_TRUE(asking);
  const std::string line = m_exe.native() + "\n";
  ASSERT_EQ(::send(asking.Get(), line.data(), line.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(line.size()));
  int filled = 0;
  int cameForwardMeanwhile = 0;
  {
    // Nothing is judged in here: a failure report needs descriptors too.
    const FileLimit limit(rlim_t(OpenDescriptors().highest) + 1);
    ASSERT_TRUE(limit.Lowered());
    std::vector<UniqueFd> filling;  // the holes below the limit
    for (UniqueFd fd(::dup(0)); fd; fd.Reset(::dup(0))) filling.push_back(std::move(fd));
    filled = errno;
    for (int round = 0; round < 1000; ++round) QCoreApplication::processEvents();
    cameForwardMeanwhile = cameForward;
  }
  ASSERT_EQ(filled, EMFILE);
  EXPECT_LT(activations.Count() - activationsBefore, 20)
      << "the loop spins on a socket it cannot accept from";
  EXPECT_EQ(cameForwardMeanwhile, 1);
  // Accepting resumes once descriptors are free again.
  EXPECT_EVENTUALLY_EQ(cameForward, 2, 20000);
  const Claimed claimed = ClaimFromAnotherThread(m_folder, m_key, m_exe, 3, 50ms);
  EXPECT_EQ(claimed.start, Start::HandedOver);
  EXPECT_EVENTUALLY_EQ(cameForward, 3, 5000);
}

TEST_F(SingleInstanceClaim, LockIsAnExclusiveFlockOnTheNamedFile) {
  const fs::path lock = InstancePathsFor(m_folder, m_key).lock;
  // What an earlier holder left in the file: nothing, its own longer name, ours.
  const std::string earlierNames[] = {"", "/opt/Horvane/bin/horvane-old-build/x", m_exe.native()};
  for (const std::string& left : earlierNames) {
    SCOPED_TRACE(left);
    {
      const UniqueFd earlier(::open(lock.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(earlier);
      ASSERT_EQ(::write(earlier.Get(), left.data(), left.size()),
                static_cast<ssize_t>(left.size()));
    }
    SingleInstance running(m_folder, m_key, m_exe);
    ASSERT_EQ(running.Claim(), Start::Running);
    const UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_NE(::flock(fd.Get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(ModeOf(lock) & 077, 0u);
    // It names the holder's executable, for later launches to compare with their own.
    char named[256] = {};
    EXPECT_EQ(::pread(fd.Get(), named, sizeof named - 1, 0),
              static_cast<ssize_t>(m_exe.native().size()));
    EXPECT_EQ(named, m_exe.native());
  }
}
