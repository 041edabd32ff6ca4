// SPDX-License-Identifier: MIT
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

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/ScopedEnvironment.h"
#include "support/TiedProcess.h"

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
    // Last set, first put back.
    while (!m_environment.empty()) m_environment.pop_back();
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
    const pid_t pid = SpawnTied({"/usr/bin/dconf", "write", key, value}, m_dir + "/bus.log");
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
    m_environment.emplace_back(name, value.c_str());
  }
  void Unset(const std::string& name) { m_environment.emplace_back(name, nullptr); }

  bool StartBus() {
    // The distribution's session configuration: it names the folders of activatable
    // services, dconf's among them.
    TiedBusDaemon daemon = StartTiedBusDaemon(
        {"--session", "--address=unix:path=" + m_dir + "/bus"}, m_dir + "/bus.log");
    m_daemon = daemon.pid;
    m_address = daemon.address;
    m_error = daemon.error;
    return !m_address.empty();
  }

  std::string m_dir;
  std::string m_address;
  pid_t m_daemon = -1;
  bool m_ready = false;
  std::string m_error;
  std::deque<ScopedEnvironment> m_environment;
};
