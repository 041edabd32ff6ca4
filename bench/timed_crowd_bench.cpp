// SPDX-License-Identifier: MIT
// The built horvane-timed beside nginx, in one run: the same crowd (N clients from 64
// loopback addresses, one GET each, all at once) and the same steady rate of new
// connections sent to each, turn about. For each: the CPU the server process spent per
// answer, its memory per connection, how late the latest page came after its half
// second, how many answers carry their own instants, and how many came a second late
// (a SYN the kernel dropped and the client sent again). nginx serves a static file of
// the page's size with the same headers, so it measures what serving the bytes costs;
// horvane-timed also waits for, and stamps, each half second.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/TimedBench.h"
#include "bench/TimedCrowd.h"
#include "platform/ServiceInstants.h"
#include "timed/Privileges.h"
#include "timed/TimePage.h"

extern char** environ;

namespace {

using timedbench::Client;
using timedbench::Crowd;
using timedbench::FreePort;
using timedbench::kAddresses;
using timedbench::Now;
using timedbench::Run;
using timedbench::StatusKiB;
using timedbench::Steady;
using timedbench::WaitForPort;

struct Settings : timedbench::CrowdLoad {
  unsigned nginxWorkers = 8;
  int backlog = 32768;  // nginx's listen(); the kernel caps it at net.core.somaxconn
  bool nginx = true;
};

// --- Servers -------------------------------------------------------------------------

struct Server {
  std::string name;
  bool horvane = false;
  pid_t pid = -1;
  uint16_t port = 0;
  std::vector<pid_t> processes;  // whose CPU and memory count
};

// utime + stime of the processes, in seconds.
double CpuSeconds(const std::vector<pid_t>& processes) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t pid : processes) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    total += (utime + stime) / tick;
  }
  return total;
}

long SumKiB(const std::vector<pid_t>& processes, const char* key) {
  long total = 0;
  for (pid_t pid : processes) total += StatusKiB(pid, key);
  return total;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + paren + 2, "%c %d", &state, &ppid) == 2 && ppid == parent)
      children.push_back(pid);
  }
  closedir(proc);
  return children;
}

pid_t Spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

std::optional<Server> StartHorvane() {
  Server server;
  server.name = "horvane-timed";
  server.horvane = true;
  server.port = FreePort();
  server.pid =
      Spawn({HORVANE_TIMED_EXE, "--address", "127.0.0.1", "--port", std::to_string(server.port)});
  if (server.pid < 0 || !WaitForPort(server.port)) return std::nullopt;
  server.processes = {server.pid};
  return server;
}

// nginx from its Debian package, in the foreground, on a prefix of its own.
std::optional<Server> StartNginx(const Settings& settings, const std::string& prefix,
                                 unsigned long files) {
  Server server;
  server.name = "nginx";
  server.port = FreePort();
  mkdir(prefix.c_str(), 0755);
  mkdir((prefix + "/cgi-bin").c_str(), 0755);
  // The page as horvane-timed sends it, its instants fixed when the file was written.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::ofstream(prefix + "/cgi-bin/timer.pl") << TimePage(now);
  std::ofstream conf(prefix + "/nginx.conf");
  conf << "worker_processes " << settings.nginxWorkers << ";\n"
       << "worker_rlimit_nofile " << files << ";\n"
       << "pid " << prefix << "/nginx.pid;\n"
       << "error_log " << prefix << "/error.log;\n"
       << "events { worker_connections " << files - 64 << "; }\n"
       << "http {\n  access_log off;\n  server_tokens off;\n  etag off;\n"
       << "  client_body_temp_path " << prefix << "/body;\n"
       << "  proxy_temp_path " << prefix << "/proxy;\n"
       << "  fastcgi_temp_path " << prefix << "/fastcgi;\n"
       << "  uwsgi_temp_path " << prefix << "/uwsgi;\n"
       << "  scgi_temp_path " << prefix << "/scgi;\n"
       << "  server {\n    listen 127.0.0.1:" << server.port << " backlog=" << settings.backlog
       << ";\n    root " << prefix << ";\n"
       << "    location = /cgi-bin/timer.pl {\n"
       << "      default_type \"text/html; charset=us-ascii\";\n"
       << "      add_header Cache-Control no-store;\n      add_header Pragma no-cache;\n"
       << "      add_header Expires 0;\n      add_header " << kReceivedHeader << " "
       << FormatServiceInstant(now.tv_sec, now.tv_nsec) << ";\n    }\n  }\n}\n";
  conf.close();
  server.pid =
      Spawn({"/usr/sbin/nginx", "-g", "daemon off;", "-c", prefix + "/nginx.conf", "-p", prefix});
  if (server.pid < 0 || !WaitForPort(server.port)) return std::nullopt;
  for (int i = 0; i < 50 && server.processes.size() < settings.nginxWorkers; ++i) {
    usleep(50000);
    server.processes = ChildrenOf(server.pid);
  }
  server.processes.push_back(server.pid);
  return server;
}

void Stop(const Server& server) {
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
}

// --- What the answers say ------------------------------------------------------------

struct Figures {
  unsigned clients = 0, answered = 0, secondLate = 0, ownInstants = 0;
  double latestAfterDue = 0, p99AfterDue = 0;  // the page's last byte after its half second
  double latestAnswer = 0;                     // the last answer after the first connect
  double sentToArrival = 0;  // the most a page came in after the instant it names as sent
  double cpuPerAnswer = 0;   // seconds
  double kibPerConnection = 0;
};

std::optional<double> HeaderInstant(const std::string& data) {
  const std::string lead = "\r\n" + std::string(kReceivedHeader) + ": ";
  const size_t at = data.find(lead);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = data.find("\r\n", at + lead.size());
  const auto parsed =
      ParseServiceInstant(std::string_view(data).substr(at + lead.size(), end - at - lead.size()));
  if (!parsed) return std::nullopt;
  return parsed->count() / 1e9;
}

std::optional<double> SentInstant(const std::string& data) {
  const auto parsed = SentInstantIn(data, 0);
  if (!parsed) return std::nullopt;
  return parsed->count() / 1e9;
}

Figures Judge(const std::vector<Client>& clients) {
  Figures f;
  f.clients = static_cast<unsigned>(clients.size());
  std::vector<double> afterDue;
  double firstStart = 1e300;
  for (const Client& c : clients) firstStart = std::min(firstStart, c.started);
  for (const Client& c : clients) {
    if (c.connected && c.connectAt - c.started >= 0.9) ++f.secondLate;
    if (c.failed || c.data.compare(0, 12, "HTTP/1.1 200") != 0) continue;
    ++f.answered;
    f.latestAnswer = std::max(f.latestAnswer, c.lastByte - firstStart);
    const std::optional<double> received = HeaderInstant(c.data);
    const std::optional<double> sent = SentInstant(c.data);
    // Its own: received once the request was on its way, sent at the half second after
    // that and before the page came in.
    if (received && sent && *received >= c.connectAt - 0.002 && *received <= c.lastByte &&
        *sent >= *received && *sent <= c.lastByte + 0.002) {
      // The half second the page went out for: the first after the request, or the one
      // after that when the request came in just before a half second and the service
      // read it just after (its wait counts from its own reading).
      const double due = std::floor(*received - 0.5) + 1.5;
      const double dueSeconds = *sent >= due + 0.999 ? due + 1 : due;
      if (*sent >= dueSeconds - 0.002 && *sent - *received < 1.1 &&
          timedbench::StampMatches(c.data, *sent)) {
        ++f.ownInstants;
        afterDue.push_back(c.lastByte - dueSeconds);
        f.sentToArrival = std::max(f.sentToArrival, c.lastByte - *sent);
      }
    }
  }
  std::sort(afterDue.begin(), afterDue.end());
  if (!afterDue.empty()) {
    f.latestAfterDue = afterDue.back();
    f.p99AfterDue = afterDue[afterDue.size() * 99 / 100];
  }
  return f;
}

// One crowd or one steady rate sent to server; clients[i].start set by the caller.
Figures Send(const Server& server, std::vector<Client> clients, double seconds) {
  const long restKiB = SumKiB(server.processes, "VmRSS");
  const double cpuBefore = CpuSeconds(server.processes);
  Run(clients, server.port, Now() + seconds);
  // The last closes are counted too.
  usleep(200000);
  Figures f = Judge(clients);
  const double cpu = CpuSeconds(server.processes) - cpuBefore;
  f.cpuPerAnswer = f.answered ? cpu / f.answered : 0;
  const long peakKiB = SumKiB(server.processes, "VmHWM");
  f.kibPerConnection = static_cast<double>(std::max(0l, peakKiB - restKiB)) / f.clients;
  return f;
}

void Show(const char* what, const Server& server, const Figures& f) {
  std::printf(
      "  %-14s %-13s answered %u/%u, a second late %u, own instants %.2f %%, "
      "CPU %.1f us/answer, %.2f KiB/connection, last answer %.3f s after the first connect",
      what, server.name.c_str(), f.answered, f.clients, f.secondLate,
      f.answered ? 100.0 * f.ownInstants / f.answered : 0.0, f.cpuPerAnswer * 1e6,
      f.kibPerConnection, f.latestAnswer);
  if (server.horvane)
    std::printf(
        ", latest page %.1f ms after its half second (p99 %.1f ms), in at most %.2f ms after "
        "its sent instant",
        f.latestAfterDue * 1e3, f.p99AfterDue * 1e3, f.sentToArrival * 1e3);
  std::printf("\n");
}

void Ratio(const char* what, const Figures& ours, const Figures& theirs) {
  std::printf(
      "  %-14s ratio horvane-timed / nginx: CPU per answer %.2f, memory per connection "
      "%.2f\n",
      what, theirs.cpuPerAnswer > 0 ? ours.cpuPerAnswer / theirs.cpuPerAnswer : 0.0,
      theirs.kibPerConnection > 0 ? ours.kibPerConnection / theirs.kibPerConnection : 0.0);
}

bool ParseArguments(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--no-nginx") {
      s->nginx = false;
      continue;
    }
    if (name == "--help" || i + 1 >= argc) {
      std::fprintf(stderr,
                   "Usage: timed_crowd_bench [--crowd N] [--rate N] [--rate-seconds S]\n"
                   "         [--nginx-workers N] [--backlog N] [--no-nginx]\n"
                   "Clients come from 127.0.0.2 .. 127.0.0.65 to 127.0.0.1.\n");
      return false;
    }
    const char* value = argv[++i];
    if (s->Take(name, value)) continue;
    if (name == "--nginx-workers")
      s->nginxWorkers = static_cast<unsigned>(std::atoi(value));
    else if (name == "--backlog")
      s->backlog = std::atoi(value);
    else
      return false;
  }
  return s->Valid();
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArguments(argc, argv, &settings)) return 2;
  signal(SIGPIPE, SIG_IGN);
  // The servers inherit the raised limit, as the service's unit gives it.
  const unsigned long files = RaiseFileLimit();
  std::printf("open-file limit %lu (ours and each server's); net.core.somaxconn ", files);
  std::printf("%s\n", timedbench::KernelSetting("net/core/somaxconn").c_str());
  if (files < settings.crowd + 256 || files < settings.rate + 256) {
    std::fprintf(stderr, "timed_crowd_bench: %lu open files allowed: too few for the clients\n",
                 files);
    return 2;
  }
  char prefix[] = "/tmp/timed-crowd-nginx-XXXXXX";
  if (!mkdtemp(prefix)) return 1;
  // nginx's workers run as another user when we are root.
  chmod(prefix, 0755);
  const std::optional<Server> horvane = StartHorvane();
  if (!horvane) {
    std::fprintf(stderr, "timed_crowd_bench: cannot start %s\n", HORVANE_TIMED_EXE);
    return 1;
  }
  std::optional<Server> nginx;
  if (settings.nginx) {
    nginx = StartNginx(settings, prefix, files);
    if (!nginx) {
      std::fprintf(stderr, "timed_crowd_bench: cannot start nginx (apt-get install nginx-light)\n");
      Stop(*horvane);
      return 1;
    }
  }
  std::printf("crowd of %u from %u addresses, then %u new connections a second for %.1f s\n",
              settings.crowd, kAddresses, settings.rate, settings.rateSeconds);
  std::fflush(stdout);

  const Figures ourCrowd = Send(*horvane, Crowd(settings.crowd), 10);
  Show("crowd", *horvane, ourCrowd);
  std::fflush(stdout);
  Figures theirCrowd;
  if (nginx) {
    theirCrowd = Send(*nginx, Crowd(settings.crowd), 10);
    Show("crowd", *nginx, theirCrowd);
    Ratio("crowd", ourCrowd, theirCrowd);
  }
  std::fflush(stdout);
  const Figures ourRate =
      Send(*horvane, Steady(settings.rate, settings.rateSeconds), settings.rateSeconds + 5);
  Show("steady rate", *horvane, ourRate);
  Figures theirRate;
  if (nginx) {
    theirRate = Send(*nginx, Steady(settings.rate, settings.rateSeconds), settings.rateSeconds + 5);
    Show("steady rate", *nginx, theirRate);
    Ratio("steady rate", ourRate, theirRate);
  }
  Stop(*horvane);
  if (nginx) Stop(*nginx);
  std::string remove = std::string("rm -rf ") + prefix;
  [[maybe_unused]] const int ignored = std::system(remove.c_str());

  auto share = [](const Figures& f) { return f.answered ? double(f.ownInstants) / f.answered : 0; };
  std::printf("goals:\n");
  if (nginx) {
    const double crowdRatio =
        theirCrowd.cpuPerAnswer > 0 ? ourCrowd.cpuPerAnswer / theirCrowd.cpuPerAnswer : 0;
    const double rateRatio =
        theirRate.cpuPerAnswer > 0 ? ourRate.cpuPerAnswer / theirRate.cpuPerAnswer : 0;
    std::printf(
        "  CPU per answer <= 1.5 x nginx's: crowd %.2f, steady %.2f: %s\n", crowdRatio, rateRatio,
        crowdRatio > 0 && rateRatio > 0 && crowdRatio <= 1.5 && rateRatio <= 1.5 ? "met"
                                                                                 : "NOT met");
  }
  const bool crowdMet = ourCrowd.answered == ourCrowd.clients && ourCrowd.secondLate == 0 &&
                        ourCrowd.ownInstants == ourCrowd.answered &&
                        ourCrowd.latestAfterDue <= 0.020;
  std::printf("  crowd of %u all answered, every page <= 20 ms after its half second: %s\n",
              settings.crowd, crowdMet ? "met" : "NOT met");
  const bool rateMet = ourRate.answered == ourRate.clients && share(ourRate) >= 0.99 &&
                       ourRate.latestAfterDue <= 0.020;
  std::printf(
      "  %u a second all answered, >= 99 %% with their own instants, within 20 ms of the half "
      "second: %s\n",
      settings.rate, rateMet ? "met" : "NOT met");
  return 0;
}
