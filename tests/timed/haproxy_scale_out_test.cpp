// SPDX-License-Identifier: MIT
// The scale-out recipe of docs/deploy.md, run: three horvane-timed behind Debian's
// HAProxy in TCP mode with send-proxy-v2 and the page as its health check, all on
// loopback ports. A killed instance is taken out and no client fails once it is; a
// rolling restart drained through the runtime API loses no client; the per-address
// limit holds for each client behind the balancer. HAProxy runs in the foreground with
// this test's own configuration; without it installed the test is skipped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TiedProcess.h"
#include "timed/Listener.h"
#include "timed/RawHttp.h"
#include "timed/ServiceUnderTest.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned kPerAddressLimit = 2;
const std::string kPageRequest = rawhttp::Get("/cgi-bin/timer.pl");

std::string FindHaproxy() {
  for (const char* path : {"/usr/sbin/haproxy", "/usr/bin/haproxy"})
    if (::access(path, X_OK) == 0) return path;
  return "";
}

// A loopback port free a moment ago.
uint16_t FreePort() {
  std::string error;
  const UniqueFd listener = OpenListener({"127.0.0.1", 0}, 1, &error);
  return listener.Valid() ? BoundPort(listener.Get()) : 0;
}

// One GET through the balancer from the loopback address `from`.
bool PageThrough(uint16_t port, const char* from) {
  const rawhttp::Socket socket = rawhttp::Connect(port, from);
  return socket.Valid() && rawhttp::SendAll(socket, kPageRequest) &&
         IsPage(rawhttp::Read(socket, 5000));
}

void Stop(pid_t pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  ::waitpid(pid, nullptr, 0);
}

class ScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    m_haproxy = FindHaproxy();
    if (m_haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (apt-get install haproxy)";
    char folder[] = "/tmp/horvane-haproxy-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    m_folder = folder;
    m_front = FreePort();
    for (auto& port : m_ports) port = FreePort();
    for (int i = 0; i < 3; ++i) StartInstance(i);
    WriteConfiguration();
    m_balancer =
        SpawnTied({m_haproxy, "-db", "-f", m_folder + "/haproxy.cfg"}, m_folder + "/haproxy.log");
    ASSERT_GT(m_balancer, 0);
    for (const char* server : {"s1", "s2", "s3"}) ASSERT_TRUE(Becomes(server, "UP")) << Logs();
  }

  void TearDown() override {
    Stop(m_balancer, SIGTERM);
    for (const pid_t pid : m_instances) Stop(pid, SIGTERM);
    if (!m_folder.empty()) fs::remove_all(m_folder);
  }

  void StartInstance(int i) {
    m_instances[i] = SpawnTied({HORVANE_TIMED_EXE, "--address", "127.0.0.1", "--port",
                                std::to_string(m_ports[i]), "--proxy-protocol-from", "127.0.0.1",
                                "--per-address-limit", std::to_string(kPerAddressLimit)},
                               m_folder + "/s" + std::to_string(i + 1) + ".log");
    ASSERT_GT(m_instances[i], 0);
  }

  // docs/deploy.md's lines, on this test's ports, with quick checks.
  void WriteConfiguration() {
    std::ofstream cfg(m_folder + "/haproxy.cfg");
    cfg << "global\n"
        << "  stats socket " << m_folder << "/admin.sock mode 600 level admin\n"
        << "defaults\n"
        << "  mode tcp\n"
        << "  timeout connect 2s\n  timeout client 10s\n  timeout server 10s\n"
        << "  timeout check 1500ms\n"
        << "frontend time\n"
        << "  bind 127.0.0.1:" << m_front << "\n"
        << "  default_backend back\n"
        << "backend back\n"
        << "  balance roundrobin\n"
        << "  option httpchk\n"
        << "  http-check send meth GET uri /cgi-bin/timer.pl ver HTTP/1.1 hdr Host horvane\n"
        << "  http-check expect rstring [0-9]{2}:[0-9]{2}:[0-9]{2}\\ UTC\n"
        << "  default-server send-proxy-v2 check inter 300ms fall 2 rise 1\n";
    for (int i = 0; i < 3; ++i) cfg << "  server s" << i + 1 << " 127.0.0.1:" << m_ports[i] << "\n";
  }

  // A command to HAProxy's runtime API; its answer.
  std::string Admin(const std::string& command) {
    rawhttp::Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = m_folder + "/admin.sock";
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return "";
    rawhttp::SendAll(socket, command + "\n");
    bool closed = false;
    return rawhttp::ReadUntilClosed(socket, 2000, &closed);
  }

  // The server's fields in "show stat", by name.
  std::map<std::string, std::string> Stat(const std::string& server) {
    std::istringstream lines(Admin("show stat"));
    std::string line;
    std::vector<std::string> names;
    std::map<std::string, std::string> fields;
    while (std::getline(lines, line)) {
      std::vector<std::string> cells;
      std::istringstream row(line.starts_with("# ") ? line.substr(2) : line);
      for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
      if (line.starts_with("# ")) {
        names = cells;
      } else if (cells.size() > 1 && cells[0] == "back" && cells[1] == server) {
        for (size_t i = 0; i < cells.size() && i < names.size(); ++i) fields[names[i]] = cells[i];
      }
    }
    return fields;
  }

  // Whether the server's status becomes `status` (UP, DOWN, DRAIN) within 15 s.
  bool Becomes(const std::string& server, const std::string& status) {
    for (int i = 0; i < 150; ++i) {
      if (Stat(server)["status"] == status) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Whether the server holds no session within 10 s.
  bool Idle(const std::string& server) {
    for (int i = 0; i < 100; ++i) {
      if (Stat(server)["scur"] == "0") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string Logs() {
    std::string text;
    for (const char* name : {"haproxy", "s1", "s2", "s3"}) {
      std::ifstream log(m_folder + "/" + name + ".log");
      text +=
          std::string("--- ") + name + "\n" + std::string(std::istreambuf_iterator<char>(log), {});
    }
    return text;
  }

  std::string m_haproxy, m_folder;
  uint16_t m_front = 0;
  uint16_t m_ports[3] = {};
  pid_t m_instances[3] = {-1, -1, -1};
  pid_t m_balancer = -1;
};

// Clients asking one after another from their own addresses until told to stop; every
// failure counted.
class Clients {
 public:
  Clients(uint16_t port, std::vector<std::string> addresses) {
    for (std::string& from : addresses) {
      m_threads.emplace_back([this, port, from = std::move(from)] {
        while (!m_stop) {
          ++(PageThrough(port, from.c_str()) ? m_answered : m_failed);
        }
      });
    }
  }
  ~Clients() { Finish(); }
  void Finish() {
    m_stop = true;
    for (std::thread& thread : m_threads)
      if (thread.joinable()) thread.join();
  }
  unsigned Answered() const { return m_answered; }
  unsigned Failed() const { return m_failed; }

 private:
  std::atomic<bool> m_stop = false;
  std::atomic<unsigned> m_answered = 0, m_failed = 0;
  std::vector<std::thread> m_threads;
};

TEST_F(ScaleOut, AKilledInstanceIsTakenOutAndNoClientFailsOnceItIs) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(PageThrough(m_front, "127.0.0.10"));
  Stop(m_instances[1], SIGKILL);
  m_instances[1] = -1;
  ASSERT_TRUE(Becomes("s2", "DOWN")) << Logs();
  Clients clients(m_front, {"127.0.0.11", "127.0.0.12", "127.0.0.13"});
  std::this_thread::sleep_for(3s);
  clients.Finish();
  EXPECT_EQ(clients.Failed(), 0u) << Logs();
  EXPECT_GE(clients.Answered(), 3u);
}

TEST_F(ScaleOut, ARollingRestartDrainedAtTheBalancerLosesNoClient) {
  Clients clients(m_front, {"127.0.0.21", "127.0.0.22", "127.0.0.23"});
  for (int i = 0; i < 3; ++i) {
    const std::string server = "s" + std::to_string(i + 1);
    SCOPED_TRACE(server);
    Admin("set server back/" + server + " state drain");
    ASSERT_TRUE(Idle(server)) << Logs();
    Stop(m_instances[i], SIGTERM);
    StartInstance(i);
    // Checked up again while still drained, then given traffic.
    ASSERT_TRUE(Becomes(server, "DRAIN")) << Logs();
    Admin("set server back/" + server + " state ready");
    ASSERT_TRUE(Becomes(server, "UP")) << Logs();
  }
  clients.Finish();
  EXPECT_EQ(clients.Failed(), 0u) << Logs();
  EXPECT_GE(clients.Answered(), 6u);
}

// One instance takes every connection, so that its limit is the one met: each client
// behind the balancer has its own, and the balancer's address is not one client.
TEST_F(ScaleOut, ThePerAddressLimitHoldsForEachRealClient) {
  for (const char* server : {"s2", "s3"})
    Admin(std::string("set server back/") + server + " state maint");
  ASSERT_TRUE(Becomes("s2", "MAINT") && Becomes("s3", "MAINT")) << Logs();
  std::vector<rawhttp::Socket> held;
  for (unsigned i = 0; i < kPerAddressLimit; ++i)
    held.push_back(rawhttp::Connect(m_front, "127.0.0.30"));
  std::this_thread::sleep_for(300ms);
  // Past its limit, the same client is refused...
  const rawhttp::Socket over = rawhttp::Connect(m_front, "127.0.0.30");
  ASSERT_TRUE(over.Valid());
  rawhttp::SendAll(over, kPageRequest);
  EXPECT_FALSE(IsPage(rawhttp::Read(over, 3000)));
  // ...while others, as many as the limit and more, are answered.
  for (const char* from : {"127.0.0.31", "127.0.0.32", "127.0.0.33"})
    EXPECT_TRUE(PageThrough(m_front, from)) << from;
  for (const rawhttp::Socket& socket : held) {
    ASSERT_TRUE(rawhttp::SendAll(socket, kPageRequest));
    EXPECT_TRUE(IsPage(rawhttp::Read(socket, 5000)));
  }
}

}  // namespace
