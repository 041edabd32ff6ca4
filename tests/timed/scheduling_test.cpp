// SPDX-License-Identifier: MIT
// The service's threads by their role: the timer alone may keep a real-time priority,
// and it never spins for an instant; everything else serves the crowd on ordinary
// scheduling, so that a crowd cannot starve the machine's other programs.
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

#include "timed/AcceptLoop.h"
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

struct PolicyCase {
  const char* caller;
  bool realtime;    // the thread that starts the service is on SCHED_FIFO
  int timerPolicy;  // what the timer then runs on
};

class ThreadPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(ThreadPolicy, TheTimerAloneKeepsARealtimePriority) {
  const PolicyCase& c = GetParam();
  OrdinaryAtEnd ordinary;
  // A runtime's own helper thread (ThreadSanitizer's) starts with the first thread
  // started: here, before the policy is taken and before the threads looked at.
  std::thread([] {}).join();
  const std::map<pid_t, ThreadSeen> before = Threads();
  std::string why;
  if (c.realtime && !TakeRealtimeScheduling(&why))
    GTEST_SKIP() << "this process may not take real-time scheduling: " << why;

  std::string error;
  UniqueFd listener = OpenListener({"127.0.0.1", 0}, 64, &error);
  ASSERT_TRUE(listener.Valid()) << error;
  TimeService service(Quiet());
  ASSERT_TRUE(service.Start(std::move(listener), &error)) << error;
  // An answer served, so that every thread the library starts is running.
  EXPECT_EQ(rawhttp::Exchange(service.Port(),
                              "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n"
                              "Connection: close\r\n\r\n")
                .status,
            200);

  unsigned timers = 0, doors = 0, watches = 0;
  for (const auto& [tid, thread] : Threads()) {
    // The service's threads, and the caller.
    if (before.count(tid) && tid != gettid()) continue;
    if (thread.name == "timed-timer") {
      ++timers;
      EXPECT_EQ(thread.policy, c.timerPolicy) << "the timer, started from " << c.caller;
      continue;
    }
    doors += thread.name == "timed-accept";
    watches += thread.name == "timed-arrivals";
    // The library's threads, the door, the arrival watch and the caller itself.
    EXPECT_EQ(thread.policy, SCHED_OTHER)
        << thread.name << " (" << tid << "), started from " << c.caller;
  }
  EXPECT_EQ(timers, 1u);
  EXPECT_EQ(doors, AcceptThreads());
  EXPECT_EQ(watches, 1u);
}

INSTANTIATE_TEST_SUITE_P(Callers, ThreadPolicy,
                         ::testing::Values(PolicyCase{"an ordinary thread", false, SCHED_OTHER},
                                           PolicyCase{"a real-time thread", true, SCHED_FIFO}));

// A spin of even a millisecond before each half second would show here as that much
// time on a CPU per answer.
TEST(AnswerTimer, SleepsRatherThanSpinsToTheHalfSecond) {
  std::string error;
  UniqueFd listener = OpenListener({"127.0.0.1", 0}, 64, &error);
  ASSERT_TRUE(listener.Valid()) << error;
  TimeService service(Quiet());
  ASSERT_TRUE(service.Start(std::move(listener), &error)) << error;

  auto timerCpu = [] {
    for (const auto& [tid, thread] : Threads())
      if (thread.name == "timed-timer") return thread.cpuNs;
    return 0ULL;
  };
  const unsigned long long before = timerCpu();
  constexpr int kAnswers = 4;
  for (int i = 0; i < kAnswers; ++i) {
    rawhttp::SleepUntilFraction(0.1);
    ASSERT_EQ(rawhttp::Exchange(service.Port(),
                                "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n"
                                "Connection: close\r\n\r\n")
                  .status,
              200);
  }
  const double msPerAnswer = static_cast<double>(timerCpu() - before) / 1e6 / kAnswers;
  EXPECT_LT(msPerAnswer, 0.5) << "the timer spent " << msPerAnswer << " ms on a CPU per answer";
}

}  // namespace
