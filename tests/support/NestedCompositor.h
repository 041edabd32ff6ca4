// SPDX-License-Identifier: MIT
// A window system of a test's own: Xvfb on a free display number and, inside it, a
// Wayland compositor on its X11 back end (weston, or sway for its xdg-activation and
// its window tree), with a runtime folder and sockets nobody else uses.
//
//   NestedCompositor nested({NestedCompositor::Kind::Sway});
//   if (!nested.Ready()) GTEST_SKIP() << nested.Error();
//   TiedChild program({HORVANE_EXE}, nested.LogPath("horvane"));
//
// While it lives, the environment points clients at it (DISPLAY, XDG_RUNTIME_DIR,
// WAYLAND_DISPLAY, and SWAYSOCK for swaymsg), so programs the test starts find it; the
// test program's own toolkit keeps the platform it started with (programs choose theirs
// with QT_QPA_PLATFORM). The servers end with it, a TiedChild with its object, and
// all of them with the test program if that crashes. Ready() is false, with the reason
// in Error(), when a server is missing or does not start on this machine.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/ScopedEnvironment.h"
#include "support/TiedProcess.h"

// The whole content of a file; empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A program started with SpawnTied that ends with this object: SIGTERM, and SIGKILL
// if it has not ended 5 s later. Its end is watched through a pidfd.
class TiedChild {
 public:
  TiedChild(const std::vector<std::string>& argv, const std::string& log, int fd3 = -1)
      : m_pid(SpawnTied(argv, log, fd3)),
        m_pidfd(m_pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0)) : -1) {}
  ~TiedChild() {
    End();
    if (m_pidfd >= 0) close(m_pidfd);
  }
  TiedChild(const TiedChild&) = delete;
  TiedChild& operator=(const TiedChild&) = delete;

  pid_t Pid() const { return m_pid; }
  // Readable once the child has ended; -1 when it did not start.
  int EndFd() const { return m_pidfd; }
  bool Running() { return m_pid > 0 && !m_ended && !Reaped(0); }
  // Waits up to `timeout` for it to end; its exit status, or -1 if it was killed by a
  // signal or has not ended.
  int Wait(std::chrono::milliseconds timeout) {
    if (Running()) Reaped(static_cast<int>(timeout.count()));
    return m_ended && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
  }
  void End() {
    if (!Running()) return;
    kill(m_pid, SIGTERM);
    if (Wait(std::chrono::seconds(5)) == -1 && Running()) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &m_status, 0);
      m_ended = true;
    }
  }

 private:
  // Waits up to `ms` for the end and reaps the child; true once it has ended.
  bool Reaped(int ms) {
    pollfd p{m_pidfd, POLLIN, 0};
    if (m_pidfd >= 0 && poll(&p, 1, ms) <= 0) return false;
    m_ended = waitpid(m_pid, &m_status, m_pidfd >= 0 ? 0 : WNOHANG) == m_pid;
    return m_ended;
  }

  pid_t m_pid;
  int m_pidfd;
  int m_status = 0;
  bool m_ended = false;
};

// Watches the file at `path` (inotify) until `done` holds for its content. False when
// `timeout` passes first or `writer` (when given) ends without it.
inline bool WaitForFile(const std::string& path,
                        const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds timeout, TiedChild* writer = nullptr) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  // The folder, so that a file not yet made is seen too.
  inotify_add_watch(watch, std::filesystem::path(path).parent_path().c_str(),
                    IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool found = false;
  for (;;) {
    found = done(FileText(path));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (found || left.count() <= 0) break;
    if (writer && !writer->Running()) {
      found = done(FileText(path));
      break;
    }
    // Woken by each write, or by the writer's end.
    pollfd p[2] = {{watch, POLLIN, 0}, {writer ? writer->EndFd() : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }
  close(watch);
  return found;
}

inline bool WaitForFileText(const std::string& path, const std::string& text,
                            std::chrono::milliseconds timeout, TiedChild* writer = nullptr) {
  return WaitForFile(
      path, [&](const std::string& content) { return content.find(text) != std::string::npos; },
      timeout, writer);
}

// What sway writes once it serves, right before its Wayland display's name.
inline constexpr std::string_view kSwayReady = "Running compositor on wayland display '";

class NestedCompositor {
 public:
  enum class Kind {
    X11,     // Xvfb alone, no window manager
    Weston,  // weston's desktop shell, its panel on top
    Sway,    // sway, which focuses a window that activates with a token
  };
  struct Options {
    Kind kind;
    int width = 1024;  // of the X screen and of weston's output, in device pixels
    int height = 768;
    int scale = 1;  // weston's output scale
  };

  explicit NestedCompositor(Options options) : m_options(options) {
    char pattern[] = "/tmp/horvane-nested-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      m_error = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    m_dir = pattern;
    const std::string runtime = m_dir + "/runtime";
    std::filesystem::create_directory(runtime);
    chmod(runtime.c_str(), 0700);
    Export("XDG_RUNTIME_DIR", runtime);
    Unset("WAYLAND_SOCKET");
    Unset("WAYLAND_DISPLAY");
    // Leak reports of Qt's Wayland plug-in and Mesa then hold the frames that
    // tests/support/lsan.supp names; the fast unwinder stops at their libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    Export("ASAN_OPTIONS", std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0");
    m_ready = StartX() && (options.kind == Kind::X11 || StartCompositor());
  }
  ~NestedCompositor() {
    // The compositor first: it ends its own clients, then the X server it runs in.
    m_compositor.reset();
    m_x.reset();
    while (!m_environment.empty()) m_environment.pop_back();
    if (!m_dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(m_dir, ignored);
    }
  }
  NestedCompositor(const NestedCompositor&) = delete;
  NestedCompositor& operator=(const NestedCompositor&) = delete;

  bool Ready() const { return m_ready; }
  // Why it is not ready, with what the servers wrote.
  std::string Error() const {
    return m_error + "\nXvfb:\n" + FileText(LogPath("xvfb")) + "\ncompositor:\n" +
           FileText(LogPath("compositor"));
  }
  // A log file in the fixture's folder, gone with it.
  std::string LogPath(const std::string& name) const { return m_dir + "/" + name + ".log"; }
  const std::string& Dir() const { return m_dir; }

  // Runs a short program (xprop, swaymsg) against this window system to its end, at
  // most 20 s; its standard output and error together.
  std::string Output(const std::vector<std::string>& argv) {
    const std::string log = LogPath("output-" + std::to_string(++m_outputs));
    TiedChild child(argv, log);
    child.Wait(std::chrono::seconds(20));
    return FileText(log);
  }

 private:
  void Export(const std::string& name, const std::string& value) {
    m_environment.emplace_back(name, value.c_str());
  }
  void Unset(const std::string& name) { m_environment.emplace_back(name, nullptr); }

  static bool Executable(const char* path) { return access(path, X_OK) == 0; }

  bool StartX() {
    if (!Executable("/usr/bin/Xvfb")) {
      m_error = "Xvfb is not installed (scripts/setup-debian.sh)";
      return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      m_error = std::string("pipe2: ") + std::strerror(errno);
      return false;
    }
    // Xvfb picks a free display number and writes it to descriptor 3 once it serves.
    m_x = std::make_unique<TiedChild>(
        std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
            std::to_string(m_options.width) + "x" + std::to_string(m_options.height) + "x24"},
        LogPath("xvfb"), fds[1]);
    close(fds[1]);
    const std::optional<std::string> number = ReadReportedLine(fds[0], std::chrono::seconds(20));
    close(fds[0]);
    if (!number) {
      m_error = "Xvfb did not start";
      return false;
    }
    Export("DISPLAY", ":" + *number);
    return true;
  }

  bool StartCompositor() {
    const std::string log = LogPath("compositor");
    std::vector<std::string> argv;
    std::function<bool(const std::string&)> ready;
    if (m_options.kind == Kind::Weston) {
      if (!Executable("/usr/bin/weston")) {
        m_error = "weston is not installed (scripts/setup-debian.sh)";
        return false;
      }
      // Its log carries the protocol: the desktop shell's desktop_ready says the panel
      // is up, and with it the area a maximised window gets.
      argv = {"/usr/bin/weston",
              "--backend=x11-backend.so",
              "--use-pixman",
              "--no-config",
              "--idle-time=0",
              "--socket=wayland-horvane",
              "--width=" + std::to_string(m_options.width / m_options.scale),
              "--height=" + std::to_string(m_options.height / m_options.scale),
              "--scale=" + std::to_string(m_options.scale),
              "--logger-scopes=log,proto"};
      ready = [](const std::string& text) {
        return text.find(".desktop_ready()") != std::string::npos;
      };
      Export("WAYLAND_DISPLAY", "wayland-horvane");
    } else {
      if (!Executable("/usr/bin/sway")) {
        m_error = "sway is not installed (scripts/setup-debian.sh)";
        return false;
      }
      const std::string config = m_dir + "/sway.conf";
      std::ofstream(config) << "xwayland disable\nfocus_on_window_activation focus\n";
      Export("WLR_BACKENDS", "x11");
      Export("WLR_RENDERER", "pixman");
      Export("SWAYSOCK", m_dir + "/runtime/sway-ipc.sock");
      // sway refuses to run as root; in a user namespace of its own, with no user
      // mapped, it runs as root's files' owner without being root.
      if (geteuid() == 0) argv = {"/usr/bin/unshare", "--user"};
      for (const char* arg : {"/usr/bin/sway", "--verbose", "--config"}) argv.emplace_back(arg);
      argv.push_back(config);
      ready = [](const std::string& text) { return text.find(kSwayReady) != std::string::npos; };
    }
    m_compositor = std::make_unique<TiedChild>(argv, log);
    if (!WaitForFile(log, ready, std::chrono::seconds(20), m_compositor.get())) {
      m_error = "the compositor did not start";
      return false;
    }
    if (m_options.kind == Kind::Sway) {
      const std::string text = FileText(log);
      const size_t begin = text.find(kSwayReady) + kSwayReady.size();
      Export("WAYLAND_DISPLAY", text.substr(begin, text.find('\'', begin) - begin));
    }
    return true;
  }

  Options m_options;
  std::string m_dir;
  bool m_ready = false;
  std::string m_error;
  std::deque<ScopedEnvironment> m_environment;
  std::unique_ptr<TiedChild> m_x;
  std::unique_ptr<TiedChild> m_compositor;
  int m_outputs = 0;
};
