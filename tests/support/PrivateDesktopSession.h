// A private GNOME-like desktop session for tests of the desktop's proxy settings: a session
// D-Bus of its own with dconf behind it, settings kept in a folder of its own, and the
// environment that makes libproxy read GNOME's settings. Nothing here reaches the user's
// own bus or settings.
//
//   PrivateDesktopSession desktop;  // exports the environment while it lives
//   ASSERT_TRUE(desktop.Ready()) << desktop.Error();
//   desktop.Write("/system/proxy/mode", "'auto'");
//
// The bus daemon is started with this environment already in place, so the dconf service
// it starts on demand writes where the readers (GSettings in libproxy's helper) look.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

class PrivateDesktopSession {
 public:
  PrivateDesktopSession() {
    char pattern[] = "/tmp/horvane-desktop-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      m_error = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    m_dir = pattern;
    std::filesystem::create_directories(m_dir + "/config");
    std::filesystem::create_directories(m_dir + "/runtime");
    chmod((m_dir + "/runtime").c_str(), 0700);
    // Only the user database: no system-wide dconf database can lock or preset a key.
    std::ofstream(m_dir + "/profile") << "user-db:user\n";

    Export("XDG_CONFIG_HOME", m_dir + "/config");
    Export("XDG_RUNTIME_DIR", m_dir + "/runtime");
    Export("DCONF_PROFILE", m_dir + "/profile");
    Export("GSETTINGS_BACKEND", "dconf");
    // What tells libproxy that GNOME's settings are the system's.
    Export("DESKTOP_SESSION", "gnome");
    Export("XDG_CURRENT_DESKTOP", "GNOME");
    for (const char* name : {"GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
                             "PX_MODULE_PATH", "http_proxy", "HTTP_PROXY", "https_proxy",
                             "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      Unset(name);
    }
    if (!StartBus()) return;
    Export("DBUS_SESSION_BUS_ADDRESS", m_address);
    m_ready = true;
  }

  ~PrivateDesktopSession() {
    if (m_daemon > 0) {
      kill(m_daemon, SIGTERM);
      int status = 0;
      waitpid(m_daemon, &status, 0);
    }
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
    if (!m_dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(m_dir, ignored);
    }
  }
  PrivateDesktopSession(const PrivateDesktopSession&) = delete;
  PrivateDesktopSession& operator=(const PrivateDesktopSession&) = delete;

  bool Ready() const { return m_ready; }
  std::string Error() const {
    std::ifstream log(m_dir + "/bus.log");
    std::ostringstream text;
    text << m_error << "\nbus.log:\n" << log.rdbuf();
    return text.str();
  }

  // Sets a key in GVariant text form, as `dconf write` takes it ("'auto'", "@as []", "3128").
  // True once dconf has stored it.
  bool Write(const std::string& key, const std::string& value) {
    const pid_t pid = Spawn({"/usr/bin/dconf", "write", key, value});
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      m_error = "dconf write " + key + " " + value + " failed";
      return false;
    }
    return true;
  }

 private:
  void Export(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }
  void Save(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  // Starts a program with the current environment, its output appended to bus.log and, if
  // given, `fd3` as its descriptor 3. It ends with this test program, even after a crash.
  pid_t Spawn(const std::vector<std::string>& argv, int fd3 = -1) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::string log = m_dir + "/bus.log";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls until exec.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    if (fd3 >= 0 && dup2(fd3, 3) < 0) _exit(127);
    execve(args[0], args.data(), environ);
    _exit(127);
  }

  bool StartBus() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      m_error = std::string("pipe2: ") + std::strerror(errno);
      return false;
    }
    // The distribution's session configuration: it names the folders of activatable
    // services, dconf's among them.
    m_daemon = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                      "--address=unix:path=" + m_dir + "/bus", "--print-address=3"},
                     fds[1]);
    close(fds[1]);
    std::string address;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_daemon > 0 && address.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      address.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (address.find('\n') == std::string::npos) {
      m_error = "dbus-daemon did not report its address";
      return false;
    }
    m_address = address.substr(0, address.find('\n'));
    return true;
  }

  std::string m_dir;
  std::string m_address;
  pid_t m_daemon = -1;
  bool m_ready = false;
  std::string m_error;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};
