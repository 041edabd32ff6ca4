// SPDX-License-Identifier: MIT
// A private D-Bus bus that tests use as the system bus: starts dbus-daemon and,
// unless asked not to, the mock timedated (tests/fixtures/timedated_mock.py) on it,
// exports DBUS_SYSTEM_BUS_ADDRESS while it lives, and stops both when it goes.
// Nothing here ever talks to the machine's own system bus.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ScopedEnvironment.h"
#include "support/TiedProcess.h"

// Stops the test program unless DBUS_SYSTEM_BUS_ADDRESS names one of the buses made
// here: whatever opens "the system bus" next must not reach the machine's own.
inline void RequirePrivateSystemBus() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address == nullptr || std::strstr(address, "unix:path=/tmp/horvane-") != address) {
    std::fprintf(stderr, "test stopped: DBUS_SYSTEM_BUS_ADDRESS is not a private bus\n");
    std::abort();
  }
}

// Points DBUS_SYSTEM_BUS_ADDRESS at a given address for a scope, then restores it.
class ScopedSystemBusAddress : public ScopedEnvironment {
 public:
  explicit ScopedSystemBusAddress(const std::string& address)
      : ScopedEnvironment("DBUS_SYSTEM_BUS_ADDRESS", address.c_str()) {}
};

// An address where no bus listens: for "there is no system bus at all".
inline std::string DeadBusAddress() {
  return "unix:path=/tmp/horvane-no-bus/" + std::to_string(getpid()) + "/socket";
}

class PrivateSystemBus {
 public:
  static constexpr char kTimedated[] = "org.freedesktop.timedate1";
  static constexpr char kTimedatedObject[] = "/org/freedesktop/timedate1";
  static constexpr char kMockState[] = "com.quenbrook.Horvane.TimedatedMock";

  struct Options {
    bool timedated = true;  // false: a bus on which no one offers timedated
    bool ntp = false;       // automatic time synchronisation at the start
  };

  // What the mock timedated was last asked.
  struct SetTimeRequest {
    uint32_t calls = 0;
    int64_t usecUtc = 0;
    bool relative = false;
    bool interactive = false;
    int64_t receivedUsec = 0;  // the real-time clock when the mock took it, us since 1970
  };

  PrivateSystemBus() : PrivateSystemBus(Options{}) {}
  explicit PrivateSystemBus(Options options) {
    char pattern[] = "/tmp/horvane-bus-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      m_error = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    m_dir = pattern;
    if (!StartDaemon()) return;
    m_address.emplace(m_busAddress);
    if (options.timedated && !StartTimedated(options)) return;
    m_ready = true;
  }

  ~PrivateSystemBus() {
    Stop(m_mockPid);
    Stop(m_daemonPid);
    m_address.reset();
    if (!m_dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(m_dir, ignored);
    }
  }
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  bool Ready() const { return m_ready; }
  // Why the bus or the mock did not start, with their output.
  std::string Error() const { return m_error + "\n" + ReadLogs(); }
  const std::string& Address() const { return m_busAddress; }

  SetTimeRequest LastSetTime() {
    SetTimeRequest request;
    request.calls = GetProperty<uint32_t>('u', "SetTimeCalls");
    request.usecUtc = GetProperty<int64_t>('x', "LastUsecUtc");
    request.relative = GetProperty<int>('b', "LastRelative") != 0;
    request.interactive = GetProperty<int>('b', "LastInteractive") != 0;
    request.receivedUsec = GetProperty<int64_t>('x', "LastReceivedUsec");
    return request;
  }

  // Turns automatic time synchronisation on or off, as timedatectl would.
  bool SetNtp(bool on) {
    return Call("SetNTP", [&](Connection& c, sd_bus_error* error) {
      return sd_bus_call_method(c.get(), kTimedated, kTimedatedObject, kTimedated, "SetNTP", error,
                                nullptr, "bb", on ? 1 : 0, 0);
    });
  }

  // What polkit answers: "allow", "deny", or "ask" (granted to interactive requests).
  bool SetAuthorization(const std::string& answer) {
    return Call("Set Authorization", [&](Connection& c, sd_bus_error* error) {
      return sd_bus_set_property(c.get(), kTimedated, kTimedatedObject, kMockState, "Authorization",
                                 error, "s", answer.c_str());
    });
  }

  bool NameHasOwner(const char* name) {
    bool owned = false;
    Call("NameHasOwner", [&](Connection& c, sd_bus_error* error) {
      sd_bus_message* raw = nullptr;
      int r = sd_bus_call_method(c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner", error, &raw, "s", name);
      std::unique_ptr<sd_bus_message, MessageUnref> reply(raw);
      int value = 0;
      if (r >= 0) r = sd_bus_message_read(reply.get(), "b", &value);
      owned = r >= 0 && value != 0;
      return r;
    });
    return owned;
  }

 private:
  struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
  };
  struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
  };
  using Connection = std::unique_ptr<sd_bus, BusClose>;

  // A connection to this bus by its address, never through the environment.
  Connection Connect() {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return nullptr;
    Connection bus(raw);
    if (sd_bus_set_address(bus.get(), m_busAddress.c_str()) < 0 ||
        sd_bus_set_bus_client(bus.get(), 1) < 0 || sd_bus_start(bus.get()) < 0) {
      return nullptr;
    }
    return bus;
  }

  template <typename Body>
  bool Call(const char* what, Body body) {
    Connection bus = Connect();
    if (!bus) {
      m_error = std::string(what) + ": cannot connect to the private bus";
      return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = body(bus, &error);
    if (r < 0) {
      m_error = std::string(what) + ": " + (error.name ? error.name : std::strerror(-r)) + " " +
                (error.message ? error.message : "");
    }
    sd_bus_error_free(&error);
    return r >= 0;
  }

  template <typename T>
  T GetProperty(char type, const char* name) {
    T value{};
    Call(name, [&](Connection& c, sd_bus_error* error) {
      return sd_bus_get_property_trivial(c.get(), kTimedated, kTimedatedObject, kMockState, name,
                                         error, type, &value);
    });
    return value;
  }

  // Starts a program with its output in `log`; -1 when it could not start. The program
  // is stopped when this test program ends, even by a crash, so no bus outlives its test.
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = SpawnTied(argv, log);
    if (pid < 0) m_error = std::string("fork: ") + std::strerror(errno);
    return pid;
  }

  bool StartDaemon() {
    const std::string config = m_dir + "/bus.conf";
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)"
        << m_dir << R"(/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
    TiedBusDaemon daemon = StartTiedBusDaemon({"--config-file=" + config}, m_dir + "/daemon.log");
    m_daemonPid = daemon.pid;
    if (daemon.address.empty()) {
      if (m_error.empty()) m_error = daemon.error;
      return false;
    }
    m_busAddress = daemon.address;
    return true;
  }

  bool StartTimedated(const Options& options) {
    const std::string parameters = std::string(R"({"NTP": )") + (options.ntp ? "true" : "false") +
                                   R"(, "Authorization": "allow"})";
    // Debian's dbusmock runs only under the system's own interpreter.
    m_mockPid = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "-t",
                       std::string(HORVANE_FIXTURES_DIR) + "/timedated_mock.py", "-p", parameters},
                      m_dir + "/mock.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_mockPid > 0 && std::chrono::steady_clock::now() < deadline) {
      if (NameHasOwner(kTimedated)) return true;
      int status = 0;
      if (waitpid(m_mockPid, &status, WNOHANG) == m_mockPid) {
        m_mockPid = -1;
        m_error = "the mock timedated ended before it took its name";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (m_error.empty()) m_error = "the mock timedated did not take its name";
    return false;
  }

  static void Stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
  }

  std::string ReadLogs() const {
    std::ostringstream logs;
    for (const char* name : {"/daemon.log", "/mock.log"}) {
      std::ifstream log(m_dir + name);
      if (log) logs << name + 1 << ":\n" << log.rdbuf() << "\n";
    }
    return logs.str();
  }

  std::string m_dir;
  std::string m_busAddress;
  std::optional<ScopedSystemBusAddress> m_address;
  pid_t m_daemonPid = -1;
  pid_t m_mockPid = -1;
  bool m_ready = false;
  std::string m_error;
};
