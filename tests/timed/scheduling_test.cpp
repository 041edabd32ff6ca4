// SPDX-License-Identifier: MIT
// The service's threads serve the crowd on ordinary scheduling, whatever the thread
// that starts it runs on, so that a crowd cannot starve the machine's other programs;
// and none of them spins for the half second.
#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/RealtimeStart.h"
#include "timed/Listener.h"
#include "timed/RawHttp.h"
#include "timed/Scheduling.h"
#include "timed/TimeService.h"

namespace {

struct ThreadSeen {
  std::string name;
  int policy = -1;
  unsigned long long cpuNs = 0;  // time on a CPU so far
};

// Every thread of this process, by thread id.
std::map<pid_t, ThreadSeen> Threads() {
  std::map<pid_t, ThreadSeen> seen;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return seen;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = std::stoi(entry->d_name);
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    ThreadSeen thread;
    std::getline(std::ifstream(dir + "/comm"), thread.name);
    thread.policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    std::ifstream(dir + "/schedstat") >> thread.cpuNs;
    seen[tid] = thread;
  }
  closedir(tasks);
  return seen;
}

TimeServiceOptions Quiet() {
  TimeServiceOptions options;
  options.logErrors = false;
  options.threads = 4;
  return options;
}

// Puts the calling thread back on ordinary scheduling however the test ends.
struct OrdinaryAtEnd {
  ~OrdinaryAtEnd() { LeaveRealtimeScheduling(); }
};

// Whether the thread that starts the service is on SCHED_FIFO.
class ThreadPolicy : public ::testing::TestWithParam<bool> {};

TEST_P(ThreadPolicy, EveryThreadServesOnOrdinaryScheduling) {
  const bool realtime = GetParam();
  OrdinaryAtEnd ordinary;
  // A runtime's own helper thread (ThreadSanitizer's) starts with the first thread
  // started: here, before the policy is taken and before the threads looked at.
  std::thread([] {}).join();
  const std::map<pid_t, ThreadSeen> before = Threads();
  std::string why;
  if (realtime && !TakeRealtimeScheduling(&why))
    GTEST_SKIP() << "this process may not take real-time scheduling: " << why;

  std::string error;
  UniqueFd listener = OpenListener({"127.0.0.1", 0}, 64, &error);
  ASSERT_TRUE(listener.Valid()) << error;
  TimeService service(Quiet());
  ASSERT_TRUE(service.Start(std::move(listener), &error)) << error;
  EXPECT_EQ(rawhttp::Exchange(service.Port(),
                              "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n"
                              "Connection: close\r\n\r\n")
                .status,
            200);

  unsigned serving = 0;
  for (const auto& [tid, thread] : Threads()) {
    // The service's threads, and the caller.
    if (before.count(tid) && tid != gettid()) continue;
    serving += thread.name == "timed-serve";
    EXPECT_EQ(thread.policy, SCHED_OTHER) << thread.name << " (" << tid << "), started from a "
                                          << (realtime ? "real-time" : "ordinary") << " thread";
  }
  EXPECT_EQ(serving, ServiceThreads(Quiet().threads));
}

INSTANTIATE_TEST_SUITE_P(Callers, ThreadPolicy, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RealTime" : "Ordinary"; });

// A spin of even a millisecond before each half second would show here as that much
// more time on a CPU for a page than for a refusal, which goes out at once over the
// same accept, read, write and close. One thread, warmed by a first answer (its first
// connection sets up its memory), so the answers measured are the ordinary ones.
TEST(HalfSecondWait, SleepsRatherThanSpinsToTheHalfSecond) {
  std::string error;
  UniqueFd listener = OpenListener({"127.0.0.1", 0}, 64, &error);
  ASSERT_TRUE(listener.Valid()) << error;
  TimeServiceOptions options = Quiet();
  options.threads = 1;
  TimeService service(options);
  ASSERT_TRUE(service.Start(std::move(listener), &error)) << error;

  auto servingCpu = [] {
    unsigned long long sum = 0;
    for (const auto& [tid, thread] : Threads())
      if (thread.name == "timed-serve") sum += thread.cpuNs;
    return sum;
  };
  // Milliseconds on a CPU per answer to `path`.
  auto cpuPerAnswer = [&](const char* path, int status) {
    const std::string request =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    constexpr int kAnswers = 4;
    const unsigned long long before = servingCpu();
    for (int i = 0; i < kAnswers; ++i) {
      rawhttp::SleepUntilFraction(0.1);
      EXPECT_EQ(rawhttp::Exchange(service.Port(), request).status, status);
    }
    return static_cast<double>(servingCpu() - before) / 1e6 / kAnswers;
  };
  cpuPerAnswer("/cgi-bin/timer.pl", 200);
  const double page = cpuPerAnswer("/cgi-bin/timer.pl", 200);
  const double refusal = cpuPerAnswer("/elsewhere", 404);
  EXPECT_LT(page - refusal, 0.5) << "a page took " << page << " ms on a CPU, a refusal " << refusal
                                 << " ms";
}

}  // namespace
