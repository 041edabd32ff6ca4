// SPDX-License-Identifier: MIT
// How long the built horvane-timed, flooded with clients, keeps an ordinary process on
// its CPUs from running: the service started with SCHED_FIFO 1 set before it runs (as
// the unit's CPUSchedulingPolicy=fifo starts it) beside the same service started on
// ordinary scheduling, turn about for a few rounds in one run. The service and a probe
// share the first --cpus CPUs; the probe is an ordinary process (SCHED_OTHER, nice 0)
// that reads CLOCK_MONOTONIC as fast as it can, and a long gap between two readings is
// a time it was kept from running. The clients run on the other CPUs: a crowd all at
// once (timed_crowd_bench's), then a steady rate of new connections, each reading every
// answer. Either way the service runs unprivileged (nobody, when the bench is root), as
// the unit runs it, with a real-time limit of 0, so that it cannot take real time itself.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/BenchStats.h"
#include "bench/TimedBench.h"
#include "bench/TimedCrowd.h"
#include "platform/UniqueFd.h"
#include "timed/Privileges.h"

extern char** environ;

namespace {

using timedbench::Client;
using timedbench::Now;

// A gap shorter than this is the probe's own loop, an interrupt or a cache miss: it had
// its CPU. A longer one is a stall.
constexpr double kStallSeconds = 50e-6;

struct Settings : timedbench::CrowdLoad {
  unsigned cpus = 2;
  unsigned rounds = 3;
};

// --- Child processes -----------------------------------------------------------------

// A child process, reaped when this goes; still running then, it is killed first.
class Child {
 public:
  explicit Child(pid_t pid) : m_pid(pid) {}
  Child(Child&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      End(SIGKILL, 0);
      m_pid = std::exchange(other.m_pid, -1);
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { End(SIGKILL, 0); }

  pid_t Pid() const { return m_pid; }

  // Sends signal (none for 0), gives the child up to grace seconds to end, kills it
  // after that, and reaps it. True when it ended by itself with status 0.
  bool End(int signal, double grace) {
    if (m_pid <= 0) return false;
    if (signal != 0) kill(m_pid, signal);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(m_pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until)
      usleep(5000);
    if (reaped == 0) {
      kill(m_pid, SIGKILL);
      reaped = waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    return reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t m_pid = -1;
};

// Ties a freshly forked child to this process, so it never outlives the bench, even
// killed. Async-signal-safe.
bool TieToParent(pid_t parent) {
  return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

// Leaves the calling process, and what it execs, as the unit leaves the service: no way
// to take real time itself. Root becomes `user` (the service, started as root, would
// become nobody itself, and the change would untie it from the bench), with that no
// capability; the real-time limit goes to 0. Async-signal-safe.
bool GiveUpPrivileges(uid_t user, gid_t group) {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return false;
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(group) == 0 && setuid(user) == 0;
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size(); ++i) {
    size_t last = i;
    while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) ++last;
    if (!text.empty()) text += ",";
    text += std::to_string(cpus[i]);
    if (last > i) {
      text += '-';
      text += std::to_string(cpus[last]);
    }
    i = last;
  }
  return text;
}

cpu_set_t CpuSet(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

// --- The service ---------------------------------------------------------------------

struct Service {
  Child process;
  uint16_t port = 0;
};

enum class StartStep : int { kPin, kRealtime, kUser, kExec };

// Tells the bench, on the pipe fd, which step failed before exec, and why. Async-signal-safe.
[[noreturn]] void FailBeforeExec(int fd, StartStep step) {
  const int failure[2] = {static_cast<int>(step), errno};
  [[maybe_unused]] const ssize_t ignored = write(fd, failure, sizeof failure);
  _exit(127);
}

// The built service on 127.0.0.1, pinned to cpus, on SCHED_FIFO 1 from before it runs
// when realtime. Empty on failure, with *why set, and *refused too when it was the
// real-time priority that the system refused.
std::optional<Service> StartService(const cpu_set_t& cpus, bool realtime, std::string* why,
                                    bool* refused) {
  // The user the service would switch to itself.
  uid_t user = 0;
  gid_t group = 0;
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) {
      *why = "no user nobody to run it as";
      return std::nullopt;
    }
    user = nobody->pw_uid;
    group = nobody->pw_gid;
  }
  const uint16_t port = timedbench::FreePort();
  const std::string portText = std::to_string(port);
  const char* argv[] = {HORVANE_TIMED_EXE, "--address",      "127.0.0.1",
                        "--port",          portText.c_str(), nullptr};
  // The child reports on this pipe what failed before exec; exec closes it unwritten.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  UniqueFd reading(ends[0]), writing(ends[1]);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0)
      FailBeforeExec(writing.Get(), StartStep::kPin);
    const sched_param lowest{1};
    if (realtime && sched_setscheduler(0, SCHED_FIFO, &lowest) != 0)
      FailBeforeExec(writing.Get(), StartStep::kRealtime);
    if (!GiveUpPrivileges(user, group)) FailBeforeExec(writing.Get(), StartStep::kUser);
    // Once its user is what it stays: a change of user unties it.
    if (!TieToParent(parent)) _exit(127);
    execve(argv[0], const_cast<char* const*>(argv), environ);
    FailBeforeExec(writing.Get(), StartStep::kExec);
  }
  Service service{Child(pid), port};
  writing.Reset();
  int failure[2] = {0, 0};
  ssize_t got = 0;
  do got = read(reading.Get(), failure, sizeof failure);
  while (got < 0 && errno == EINTR);
  if (got == sizeof failure) {
    const auto step = static_cast<StartStep>(failure[0]);
    *refused = step == StartStep::kRealtime;
    *why = std::string(step == StartStep::kPin        ? "cannot pin it to its CPUs"
                       : step == StartStep::kRealtime ? "SCHED_FIFO 1 refused"
                       : step == StartStep::kUser     ? "cannot give up root"
                                                      : "cannot run " HORVANE_TIMED_EXE) +
           ": " + std::strerror(failure[1]);
    return std::nullopt;
  }
  if (!timedbench::WaitForPort(port)) {
    *why = "it does not accept on 127.0.0.1:" + portText;
    return std::nullopt;
  }
  return service;
}

// How many of a process's threads run on a real-time policy, and their names.
struct Census {
  unsigned realtime = 0, threads = 0;
  std::string names;
};

Census CountRealtime(pid_t pid) {
  Census census;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    // Field 41, the policy; the fields after the name start with the third.
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    int policy = -1;
    for (int i = 3; i <= 41 && fields >> field; ++i)
      if (i == 41) policy = std::atoi(field.c_str());
    if (policy < 0) continue;
    ++census.threads;
    if (policy != SCHED_FIFO && policy != SCHED_RR) continue;
    ++census.realtime;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    census.names += (census.names.empty() ? "" : ", ") + name;
  }
  return census;
}

// --- The probe -----------------------------------------------------------------------

// What the probe leaves in the mapping it shares with the bench.
struct ProbeShared {
  std::atomic<bool> stop{false};
  bool done = false;
  double wall = 0, ran = 0;  // seconds from its first reading to its last; in gaps < kStall
  double largest = 0;        // seconds
  double largestBegan = 0;   // CLOCK_REALTIME seconds
  size_t capacity = 0, stalls = 0;

  // The stalls, room for capacity of them right after this, the first `stalls` kept.
  double* Stall() { return reinterpret_cast<double*>(this + 1); }
};

struct Stalls {
  double largest = 0, largestBegan = 0, share = 0;
  double p999 = 0;  // 0: below kStallSeconds
  size_t count = 0;
  bool measured = false;
};

// The gap that 99.9 % of the probe's time went by in gaps no longer than: over all its
// gaps counted singly, 99.9 % are a few tens of nanoseconds, which says nothing. The
// longest stalls, from the top, until they hold more than 0.1 % of the time; 0 when
// all of them together hold less (the answer is then below kStallSeconds).
double LongestOfMostTime(std::vector<double> stalls, double wall) {
  std::sort(stalls.begin(), stalls.end(), std::greater<>());
  double held = 0;
  for (const double stall : stalls) {
    held += stall;
    if (held > wall * 0.001) return stall;
  }
  return 0;
}

// An ordinary process on cpus that reads the clock as fast as it can from `from`
// (CLOCK_REALTIME seconds) until Finish, or `most` seconds after from.
class Probe {
 public:
  Probe(const cpu_set_t& cpus, double from, double most) {
    const size_t capacity = static_cast<size_t>(most / kStallSeconds) + 16;
    m_size = sizeof(ProbeShared) + capacity * sizeof(double);
    void* memory = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    m_shared = new (memory) ProbeShared;
    m_shared->capacity = capacity;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      if (!TieToParent(parent)) _exit(127);
      alarm(static_cast<unsigned>(most) + 60);  // never outlives a bench gone wrong
      Run(*m_shared, cpus, from, most);
      _exit(0);
    }
    if (pid > 0) m_child = Child(pid);
  }
  ~Probe() {
    m_child.End(SIGKILL, 0);
    if (m_shared) munmap(m_shared, m_size);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  Stalls Finish() {
    Stalls s;
    if (m_child.Pid() <= 0) return s;
    m_shared->stop.store(true);
    if (!m_child.End(0, 5) || !m_shared->done) return s;
    const ProbeShared& p = *m_shared;
    const std::vector<double> stalls(m_shared->Stall(),
                                     m_shared->Stall() + std::min(p.stalls, p.capacity));
    s.measured = true;
    s.largest = p.largest;
    s.largestBegan = p.largestBegan;
    s.count = p.stalls;
    s.share = p.wall > 0 ? p.ran / p.wall : 0;
    s.p999 = LongestOfMostTime(stalls, p.wall);
    return s;
  }

 private:
  static double Monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
  }

  static void Run(ProbeShared& p, const cpu_set_t& cpus, double from, double most) {
    const sched_param ordinary{};
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0 ||
        sched_setscheduler(0, SCHED_OTHER, &ordinary) != 0 || setpriority(PRIO_PROCESS, 0, 0) != 0)
      return;
    timespec start{static_cast<time_t>(from), static_cast<long>((from - std::floor(from)) * 1e9)};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &start, nullptr) == EINTR) {
    }
    const double toRealtime = Now() - Monotonic();
    const double first = Monotonic();
    const double until = first + most;
    double last = first;
    while (!p.stop.load(std::memory_order_relaxed) && last < until) {
      const double now = Monotonic();
      const double gap = now - last;
      if (gap < kStallSeconds) {
        p.ran += gap;
      } else {
        if (p.stalls < p.capacity) p.Stall()[p.stalls] = gap;
        ++p.stalls;
        if (gap > p.largest) {
          p.largest = gap;
          p.largestBegan = last + toRealtime;
        }
      }
      last = now;
    }
    p.wall = last - first;
    p.done = true;
  }

  size_t m_size = 0;
  ProbeShared* m_shared = nullptr;
  Child m_child{-1};
};

// --- One run -------------------------------------------------------------------------

struct Load {
  Stalls stalls;
  unsigned answered = 0, sent = 0;
};

struct RunFigures {
  Load idle, crowd, steady;
  Census census;
};

// clients sent to the service from this process's CPUs, with the probe on cpus from
// just before the first is due until the last answer is read.
Load Flood(const Service& service, const cpu_set_t& cpus, std::vector<Client> clients,
           double seconds) {
  Load load;
  const double until = Now() + seconds;
  const double first = clients.empty() ? Now() : clients.front().start;
  Probe probe(cpus, first - 0.05, until - Now() + 1);
  if (clients.empty())
    usleep(static_cast<useconds_t>(seconds * 1e6));
  else
    timedbench::Run(clients, service.port, until);
  load.stalls = probe.Finish();
  load.answered = timedbench::Answered(clients);
  load.sent = static_cast<unsigned>(clients.size());
  return load;
}

RunFigures Measure(const Service& service, const cpu_set_t& cpus, const Settings& settings) {
  RunFigures f;
  f.idle = Flood(service, cpus, {}, 1);
  f.crowd = Flood(service, cpus, timedbench::Crowd(settings.crowd), 10);
  f.steady = Flood(service, cpus, timedbench::Steady(settings.rate, settings.rateSeconds),
                   settings.rateSeconds + 5);
  f.census = CountRealtime(service.process.Pid());
  return f;
}

// --- Figures -------------------------------------------------------------------------

const char* PriorityName(bool realtime) {
  return realtime ? "real time (SCHED_FIFO 1 before it runs)" : "ordinary (SCHED_OTHER)";
}

void ShowLoad(const char* what, const Load& load) {
  const Stalls& s = load.stalls;
  if (!s.measured) {
    std::printf("  %-12s probe failed\n", what);
    return;
  }
  // Where in its second the largest began: at .5 it came with the answers' release.
  char began[16] = "      ";
  if (s.count > 0)
    std::snprintf(
        began, sizeof began, "at .%03d",
        std::min(999, static_cast<int>((s.largestBegan - std::floor(s.largestBegan)) * 1e3)));
  char p999[16];
  if (s.p999 > 0)
    std::snprintf(p999, sizeof p999, "%7.3f", s.p999 * 1e3);
  else
    std::snprintf(p999, sizeof p999, "< %.3f", kStallSeconds * 1e3);
  std::printf(
      "  %-12s largest stall %7.3f ms %s, p99.9 %s ms, %6zu stalls, probe's CPU share %5.1f %%",
      what, s.largest * 1e3, began, p999, s.count, s.share * 100);
  if (load.sent) std::printf(", answered %u/%u", load.answered, load.sent);
  std::printf("\n");
}

void ShowRun(unsigned round, bool realtime, const RunFigures& f) {
  std::printf("round %u, %s: threads on real time %u of %u%s%s%s\n", round, PriorityName(realtime),
              f.census.realtime, f.census.threads, f.census.names.empty() ? "" : " (",
              f.census.names.c_str(), f.census.names.empty() ? "" : ")");
  if (!realtime && f.census.realtime > 0)
    std::printf("  the service took real time itself: this run is not ordinary\n");
  if (realtime && f.census.realtime == 0)
    std::printf("  no thread of the service kept real time: this run is not on real time\n");
  ShowLoad("idle", f.idle);
  ShowLoad("crowd", f.crowd);
  ShowLoad("steady rate", f.steady);
  std::fflush(stdout);
}

struct Summary {
  double largest = 0, median = 0;
};

Summary Summarize(const std::vector<RunFigures>& runs, Load RunFigures::*load) {
  Summary s;
  std::vector<double> largest;
  for (const RunFigures& run : runs) {
    const Stalls& stalls = (run.*load).stalls;
    if (!stalls.measured) continue;
    largest.push_back(stalls.largest);
    s.largest = std::max(s.largest, stalls.largest);
  }
  s.median = Median(largest);
  return s;
}

double Ratio(double ours, double yardstick) {
  return yardstick > 0 ? ours / yardstick : 0;
}

bool ParseArguments(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--quick") {
      s->crowd = 2000;
      s->rate = 2000;
      s->rateSeconds = 1;
      continue;
    }
    if (name == "--help" || i + 1 >= argc) {
      std::fprintf(stderr,
                   "Usage: timed_stall_bench [--crowd N] [--rate N] [--rate-seconds S]\n"
                   "         [--cpus N] [--rounds R] [--quick]\n"
                   "--quick: a crowd of 2000, then 2000 a second for 1 s. Clients come from\n"
                   "127.0.0.2 .. 127.0.0.65 to 127.0.0.1.\n");
      return false;
    }
    const char* value = argv[++i];
    if (s->Take(name, value)) continue;
    if (name == "--cpus")
      s->cpus = static_cast<unsigned>(std::atoi(value));
    else if (name == "--rounds")
      s->rounds = static_cast<unsigned>(std::atoi(value));
    else
      return false;
  }
  return s->Valid() && s->cpus > 0 && s->rounds > 0 && s->rounds <= 20;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArguments(argc, argv, &settings)) return 2;
  signal(SIGPIPE, SIG_IGN);

  // The service on the first CPUs this bench may use, the clients on the rest.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  std::vector<int> serviceCpus, clientCpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed))
      (serviceCpus.size() < settings.cpus ? serviceCpus : clientCpus).push_back(cpu);
  if (serviceCpus.size() < settings.cpus || clientCpus.empty()) {
    std::fprintf(stderr, "timed_stall_bench: %u CPUs for the service leave none for the clients\n",
                 settings.cpus);
    return 2;
  }
  const cpu_set_t serviceSet = CpuSet(serviceCpus), clientSet = CpuSet(clientCpus);
  if (sched_setaffinity(0, sizeof clientSet, &clientSet) != 0) return 1;

  // The service inherits the raised limit, as the unit gives it one.
  const unsigned long files = RaiseFileLimit();
  std::printf(
      "open-file limit %lu (ours and the service's); net.core.somaxconn %s; "
      "kernel.sched_rt_runtime_us %s of sched_rt_period_us %s\n",
      files, timedbench::KernelSetting("net/core/somaxconn").c_str(),
      timedbench::KernelSetting("kernel/sched_rt_runtime_us").c_str(),
      timedbench::KernelSetting("kernel/sched_rt_period_us").c_str());
  if (files < settings.crowd + 256 || files < settings.rate + 256) {
    std::fprintf(stderr, "timed_stall_bench: %lu open files allowed: too few for the clients\n",
                 files);
    return 2;
  }
  std::printf(
      "service and probe on CPUs %s, clients on CPUs %s; crowd of %u from %u addresses, then %u "
      "new connections a second for %.1f s; %u round%s, each with both priorities, turn about\n",
      CpuList(serviceCpus).c_str(), CpuList(clientCpus).c_str(), settings.crowd,
      timedbench::kAddresses, settings.rate, settings.rateSeconds, settings.rounds,
      settings.rounds == 1 ? "" : "s");
  std::printf(
      "probe: one ordinary process on the service's CPUs reading CLOCK_MONOTONIC; a stall is "
      "a gap of %.0f us or more between two readings; p99.9: 99.9 %% of its time went by in "
      "gaps no longer than that; its CPU share: the gaps below %.0f us over the time it ran\n",
      kStallSeconds * 1e6, kStallSeconds * 1e6);
  std::fflush(stdout);

  bool realtimeAllowed = true;
  std::vector<RunFigures> runs[2];  // [realtime]
  for (unsigned round = 1; round <= settings.rounds; ++round) {
    // Real time first in odd rounds, last in even ones, so a drift falls on both alike.
    for (const bool realtime :
         round % 2 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
      if (realtime && !realtimeAllowed) continue;
      std::string why;
      bool refused = false;
      std::optional<Service> service = StartService(serviceSet, realtime, &why, &refused);
      if (!service && refused) {
        std::printf("real time refused (%s; it needs root or CAP_SYS_NICE): ordinary runs only\n",
                    why.c_str());
        realtimeAllowed = false;
        continue;
      }
      if (!service) {
        std::fprintf(stderr, "timed_stall_bench: cannot start %s: %s\n", HORVANE_TIMED_EXE,
                     why.c_str());
        return 1;
      }
      runs[realtime].push_back(Measure(*service, serviceSet, settings));
      service->process.End(SIGTERM, 10);
      ShowRun(round, realtime, runs[realtime].back());
    }
  }

  std::printf("over %u round%s, the largest stall (largest of the rounds / their median):\n",
              settings.rounds, settings.rounds == 1 ? "" : "s");
  // The goal on the largest stall of all rounds, and beside it on the rounds' medians,
  // which one stray stall on this shared machine cannot move.
  bool met = realtimeAllowed, medianMet = realtimeAllowed;
  std::string ratios, medianRatios;
  for (const auto& [what, load] :
       {std::pair{"idle", &RunFigures::idle}, std::pair{"crowd", &RunFigures::crowd},
        std::pair{"steady rate", &RunFigures::steady}}) {
    const Summary ordinary = Summarize(runs[false], load);
    if (!realtimeAllowed) {
      std::printf("  %-12s ordinary %.3f / %.3f ms\n", what, ordinary.largest * 1e3,
                  ordinary.median * 1e3);
      continue;
    }
    const Summary realtime = Summarize(runs[true], load);
    const double ratio = Ratio(realtime.largest, ordinary.largest);
    const double medianRatio = Ratio(realtime.median, ordinary.median);
    std::printf(
        "  %-12s real time %.3f / %.3f ms, ordinary (yardstick) %.3f / %.3f ms: ratio real time "
        "/ ordinary %.2f / %.2f\n",
        what, realtime.largest * 1e3, realtime.median * 1e3, ordinary.largest * 1e3,
        ordinary.median * 1e3, ratio, medianRatio);
    if (load == &RunFigures::idle) continue;
    const char* comma = ratios.empty() ? "" : ", ";
    char text[64];
    std::snprintf(text, sizeof text, "%s%s %.2f", comma, what, ratio);
    ratios += text;
    std::snprintf(text, sizeof text, "%s%s %.2f", comma, what, medianRatio);
    medianRatios += text;
    met = met && ratio > 0 && ratio <= 1.5;
    medianMet = medianMet && medianRatio > 0 && medianRatio <= 1.5;
  }
  // Started on real time, a service that keeps no thread on it serves as the ordinary
  // one does: the two rows are then like runs, and their ratio this machine's spread.
  const bool keptRealtime = std::any_of(runs[true].begin(), runs[true].end(),
                                        [](const RunFigures& f) { return f.census.realtime > 0; });
  std::printf("goals:\n");
  if (realtimeAllowed && !keptRealtime)
    std::printf(
        "  largest stall, real time / ordinary <= 1.5: met by how it runs: started on real "
        "time, the service kept no thread on it in any round and served as the ordinary one "
        "does; the ratios (%s; on the rounds' medians %s) are the spread between like runs\n",
        ratios.c_str(), medianRatios.c_str());
  else if (realtimeAllowed)
    std::printf(
        "  largest stall, real time / ordinary <= 1.5: %s: %s; on the rounds' medians: %s: %s\n",
        ratios.c_str(), met ? "met" : "NOT met", medianRatios.c_str(),
        medianMet ? "met" : "NOT met");
  else
    std::printf("  largest stall, real time / ordinary <= 1.5: not measured (no real time)\n");
  return 0;
}
