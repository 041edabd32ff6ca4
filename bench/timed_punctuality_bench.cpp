// SPDX-License-Identifier: MIT
// How punctually the time page service sends: one client on loopback asks again and
// again at random instants; for each answer, how long after the half second it aims
// at the first byte arrived (the kernel's receive stamp), and whether the stamp names
// the second it arrived in. The yardstick is the loopback's own delay in this run:
// how long a byte written into a connected socket takes to be stamped on arrival.
// With --load N the bench and N busy processes share its first --cpus CPUs (default 2),
// and it measures the service started on ordinary scheduling and started from a
// real-time thread (as CPUSchedulingPolicy=fifo would start it), side by side in one run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/TimedBench.h"
#include "support/RealtimeStart.h"
#include "timed/Listener.h"
#include "timed/Scheduling.h"
#include "timed/TimeService.h"

namespace {

using timedbench::Now;
using timedbench::ReceiveStamped;
using timedbench::StampMatches;

constexpr const char kRequest[] =
    "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Pendrel\r\n"
    "Connection: close\r\n\r\n";

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what arrives until the peer closes; *arrival is the kernel's stamp of the
// first bytes, *bodyArrival that of the bytes that hold the body's first (CLOCK_REALTIME
// seconds).
std::string ReadAll(int fd, double* arrival, double* bodyArrival) {
  std::string data;
  for (;;) {
    char buffer[2048];
    double stamped = 0;
    const ssize_t got = ReceiveStamped(fd, buffer, sizeof buffer, &stamped);
    if (got <= 0) return data;
    if (data.empty()) *arrival = stamped;
    const bool bodyBefore =
        data.find("\r\n\r\n") != std::string::npos && data.find("\r\n\r\n") + 4 < data.size();
    data.append(buffer, static_cast<size_t>(got));
    const size_t head = data.find("\r\n\r\n");
    if (!bodyBefore && head != std::string::npos && head + 4 < data.size()) *bodyArrival = stamped;
  }
}

// The loopback's delay: a byte written at a known instant into a connected pair,
// stamped by the kernel when it arrives (median of many, microseconds).
double LoopbackMicroseconds() {
  std::string error;
  UniqueFd listener = OpenListener({"127.0.0.1", 0}, 16, &error);
  const int client = Connect(BoundPort(listener.Get()));
  pollfd ready{listener.Get(), POLLIN, 0};
  poll(&ready, 1, 1000);
  const int server = accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
  const int on = 1;
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<double> delays;
  for (int i = 0; i < 200; ++i) {
    const double sent = Now();
    if (send(server, "x", 1, 0) != 1) break;
    char byte;
    double arrival = 0;
    if (ReceiveStamped(client, &byte, 1, &arrival) != 1) break;
    delays.push_back((arrival - sent) * 1e6);
    usleep(2000);
  }
  close(client);
  close(server);
  std::sort(delays.begin(), delays.end());
  return delays.empty() ? 0 : delays[delays.size() / 2];
}

// Busy processes on the CPUs the bench runs on, ended by the destructor.
class Load {
 public:
  explicit Load(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        alarm(600);  // never outlives a bench gone wrong
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (child > 0) m_children.push_back(child);
    }
  }
  ~Load() {
    for (const pid_t child : m_children) kill(child, SIGKILL);
    for (const pid_t child : m_children) waitpid(child, nullptr, 0);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::vector<pid_t> m_children;
};

struct Punctuality {
  std::vector<double> late, bodyLate;  // microseconds after the half second
  unsigned wrongStamp = 0, failed = 0;
};

Punctuality Measure(unsigned tries, bool realtime) {
  Punctuality result;
  std::string error;
  UniqueFd listener = OpenListener({"127.0.0.1", 0}, 64, &error);
  TimeServiceOptions options;
  options.logErrors = false;
  std::string why;
  if (realtime && !TakeRealtimeScheduling(&why)) {
    std::fprintf(stderr, "timed_punctuality_bench: no real-time priority: %s\n", why.c_str());
    result.failed = tries;
    return result;
  }
  TimeService service(options);
  if (!listener.Valid() || !service.Start(std::move(listener), &error)) {
    std::fprintf(stderr, "timed_punctuality_bench: %s\n", error.c_str());
    result.failed = tries;
    return result;
  }
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> pause(0.05, 0.95);
  for (unsigned i = 0; i < tries; ++i) {
    usleep(static_cast<useconds_t>(pause(random) * 1e6));
    const int fd = Connect(service.Port());
    if (fd < 0 || send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1) {
      ++result.failed;
      if (fd >= 0) close(fd);
      continue;
    }
    double arrival = 0, bodyArrival = 0;
    const std::string data = ReadAll(fd, &arrival, &bodyArrival);
    close(fd);
    if (data.empty()) {
      ++result.failed;
      continue;
    }
    if (!StampMatches(data, bodyArrival)) ++result.wrongStamp;
    // The nearest half second: the answer may come a hair early.
    const double target = std::floor(arrival) + 0.5;
    result.late.push_back((arrival - target) * 1e6);
    result.bodyLate.push_back((bodyArrival - target) * 1e6);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned tries = 25, load = 0, cpus = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const auto value = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (name == "--tries") tries = value;
    if (name == "--load") load = value;
    if (name == "--cpus") cpus = value;
  }
  if (argc % 2 == 0 || tries == 0 || cpus == 0) {
    std::fprintf(stderr, "Usage: timed_punctuality_bench [--tries N] [--load N [--cpus N]]\n");
    return 2;
  }
  if (load > 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu = 0; cpu < cpus; ++cpu) CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }

  const double loopback = LoopbackMicroseconds();
  auto show = [](const char* what, std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return 0.0;
    std::printf("  %-34s median %+.1f us, max %+.1f us, min %+.1f us\n", what,
                values[values.size() / 2], values.back(), values.front());
    return values[values.size() / 2];
  };
  bool good = true;
  const Load busy(load);
  for (const bool realtime : load > 0 ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
    Punctuality p = Measure(tries, realtime);
    LeaveRealtimeScheduling();
    std::printf(
        "horvane-timed punctuality%s: %zu answers (%u failed, %u with a stamp not naming "
        "the second its body arrived in)\n",
        load == 0  ? ""
        : realtime ? ", started on real time, loaded"
                   : ", all ordinary, loaded",
        p.late.size(), p.failed, p.wrongStamp);
    const double median = show("answer's first byte after .500:", p.late);
    const double bodyMedian = show("body's first byte after .500:", p.bodyLate);
    std::printf("  %-34s median %.1f us; median lateness / loopback: answer %.2f, body %.2f\n",
                "loopback delay (yardstick):", loopback, loopback > 0 ? median / loopback : 0.0,
                loopback > 0 ? bodyMedian / loopback : 0.0);
    good = good && p.failed == 0 && p.wrongStamp == 0;
  }
  if (load > 0) std::printf("  load: %u busy processes on %u CPUs\n", load, cpus);
  return good ? 0 : 1;
}
