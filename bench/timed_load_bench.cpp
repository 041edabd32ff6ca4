// SPDX-License-Identifier: MIT
// Load on the time page service: N clients on loopback at once, one GET each; how
// fast and how punctually they are answered, and how much memory the server takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/TimedBench.h"
#include "timed/Listener.h"
#include "timed/Privileges.h"
#include "timed/TimeService.h"

namespace {

using timedbench::Now;
using timedbench::ReceiveStamped;
using timedbench::StampMatches;
using timedbench::StatusKiB;

// The array includes its closing NUL, so the sender uses sizeof - 1. Connection: close matters:
// the read loop takes the end of the stream as the end of the answer.
constexpr const char kRequest[] =
    "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Pendrel\r\n"
    "Connection: close\r\n\r\n";

struct Settings {
  unsigned connections = 10000;
  std::string host = "127.0.0.1";  // of a running service; empty port: start our own
  // 0 makes main start its own service and then store the port the kernel picked here.
  uint16_t port = 0;
  pid_t serverPid = 0;  // a running service's process, for its memory
  // Handed only to a service started here; it has no effect together with a running one.
  unsigned threads = 0;
  // Seconds counted from before the first connect, so connecting, waiting for the start fraction
  // and reading all draw on the same allowance.
  double timeLimit = 30;
  double startAt = 0.51;  // fractional second at which the clients start
};

// A client moves from left to right up to Done, or drops to Failed from one of the first three.
// Whoever still stands in those three at the end is counted as unanswered.
enum class Phase { Connecting, Connected, Sent, Done, Failed };

// One connection and its times, in seconds. The client's index in the vector travels as its epoll
// data, which is how an event finds its way back here.
struct Client {
  int fd = -1;
  Phase phase = Phase::Connecting;
  double started = 0;    // connect called
  double connected = 0;  // connection established
  double sent = 0;       // request written
  double firstByte = 0;  // the answer's first byte taken in by the kernel
  double answered = 0;   // the server closed the connection
  std::string data;
};

// Returns false for --help as well as for bad input, and main then exits with 2. Text that is no
// number parses as 0, which the last line rejects for --connections.
bool ParseArguments(int argc, char** argv, Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    // Each option takes a value, so a name in last place has none and gets the usage text too.
    if (name == "--help" || i + 1 >= argc) {
      std::fprintf(
          stderr,
          "Usage: timed_load_bench [--connections N] [--threads N] [--time-limit S]\n"
          "                        [--start-at FRACTION] [--address IPV4:PORT [--pid PID]]\n"
          "Without --address a service is started in a child process on loopback.\n"
          "The clients start at the given fractional second (default .51: just past\n"
          "a half second, so every request waits about as long as it can).\n");
      return false;
    }
    const char* value = argv[++i];
    if (name == "--connections") {
      settings->connections = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else if (name == "--threads") {
      settings->threads = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else if (name == "--time-limit") {
      settings->timeLimit = std::strtod(value, nullptr);
    } else if (name == "--start-at") {
      settings->startAt = std::strtod(value, nullptr);
    } else if (name == "--pid") {
      settings->serverPid = static_cast<pid_t>(std::strtol(value, nullptr, 10));
    } else if (name == "--address") {
      const std::string address = value;
      const size_t colon = address.rfind(':');
      if (colon == std::string::npos) return false;
      settings->host = address.substr(0, colon);
      settings->port =
          static_cast<uint16_t>(std::strtoul(address.c_str() + colon + 1, nullptr, 10));
    } else {
      // The index already stands on the value here, so the option's name is one back.
      std::fprintf(stderr, "timed_load_bench: unknown option %s\n", argv[i - 1]);
      return false;
    }
  }
  return settings->connections > 0;
}

// Runs the service in a child process on the given socket until SIGTERM.
pid_t StartServer(UniqueFd listener, unsigned threads) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Blocked before the service starts, because new threads inherit the mask. Otherwise SIGTERM
  // could end the process by its default action before sigwait takes it and Stop runs.
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  TimeServiceOptions options;
  options.threads = threads;
  // Every client comes from 127.0.0.1.
  options.perAddressLimit = 0;
  TimeService service(options);
  std::string error;
  if (!service.Start(std::move(listener), &error)) {
    std::fprintf(stderr, "timed_load_bench: %s\n", error.c_str());
    // The child must leave by _exit: returning would carry it on into main as a second load
    // generator, and exit would flush stdio buffers copied from the parent.
    _exit(1);
  }
  int received = 0;
  sigwait(&term, &received);
  service.Stop();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArguments(argc, argv, &settings)) return 2;
  const unsigned long files = RaiseFileLimit();
  // Each client holds one socket for the whole run; the 64 spare are for the other descriptors.
  // The default 10000 clients thus need 10064. A child forked later inherits the limit.
  if (files < settings.connections + 64) {
    std::fprintf(stderr, "timed_load_bench: %lu open files allowed, %u connections asked\n", files,
                 settings.connections);
    return 2;
  }

  pid_t child = 0;
  if (settings.port == 0) {
    std::string error;
    // Port 0 lets the kernel choose a free one. The socket is bound before the fork, so the parent
    // can read the port without asking the child.
    UniqueFd listener = OpenListener({"127.0.0.1", 0}, 4096, &error);
    if (!listener.Valid()) {
      std::fprintf(stderr, "timed_load_bench: %s\n", error.c_str());
      return 1;
    }
    settings.port = BoundPort(listener.Get());
    child = StartServer(std::move(listener), settings.threads);
    if (child < 0) return 1;
    // Our own child takes the place of a process given with --pid.
    settings.serverPid = child;
  }
  usleep(200000);  // let the server settle before its idle memory is taken
  // VmHWM is a high-water mark that does not fall when memory is freed, so the idle figure has to
  // be read before the first client connects.
  const long idleKiB = settings.serverPid ? StatusKiB(settings.serverPid, "VmHWM") : 0;

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(settings.port);
  if (inet_pton(AF_INET, settings.host.c_str(), &server.sin_addr) != 1) {
    std::fprintf(stderr, "timed_load_bench: not an IPv4 address: %s\n", settings.host.c_str());
    return 2;
  }

  const int poller = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients(settings.connections);
  const double start = Now();
  const double deadline = start + settings.timeLimit;
  std::vector<epoll_event> events(1024);
  unsigned open = 0;
  // Ends a client that was counted in open; calling it twice would spoil the count, which the
  // phase checks in the loops prevent. Closing the socket also takes it out of the epoll set, and
  // fd = -1 keeps the final tally from closing it again.
  auto finish = [&](Client& client, Phase phase) {
    client.phase = phase;
    close(client.fd);
    client.fd = -1;
    --open;
  };

  // First every client connects, so that all of them are there at once.
  unsigned connecting = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    Client& client = clients[i];
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    client.started = Now();
    const int on = 1;
    // Asks the kernel to stamp incoming data, so that firstByte does not include the time this
    // single thread needs to get round to the socket.
    if (client.fd >= 0) setsockopt(client.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (client.fd < 0 ||
        (connect(client.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
         errno != EINPROGRESS)) {
      // Fails without finish, since this client was not yet added to open or connecting.
      client.phase = Phase::Failed;
      if (client.fd >= 0) close(client.fd);
      client.fd = -1;
      continue;
    }
    epoll_event interest{};
    // A non-blocking connect reports its end, good or bad, by making the socket writable.
    interest.events = EPOLLOUT;
    interest.data.u64 = i;
    epoll_ctl(poller, EPOLL_CTL_ADD, client.fd, &interest);
    ++open;
    ++connecting;
  }
  while (connecting > 0 && Now() < deadline) {
    // The 100 ms limit brings the loop back to its deadline check even when nothing happens. An
    // interrupted wait returns -1, which skips the inner loop and tries again.
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < ready; ++e) {
      Client& client = clients[events[e].data.u64];
      // A client already connected can show up again, for example when the server hangs up early;
      // it must not lower connecting a second time.
      if (client.phase != Phase::Connecting) continue;
      --connecting;
      int failure = 0;
      socklen_t length = sizeof failure;
      // Writable does not mean connected: SO_ERROR tells a refused connection from an established
      // one.
      getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &failure, &length);
      if (failure != 0) {
        finish(client, Phase::Failed);
        continue;
      }
      client.phase = Phase::Connected;
      client.connected = Now();
      epoll_event interest{};
      // EPOLLOUT has to go: an idle connected socket stays writable, and this level-triggered wait
      // would return at once each time.
      interest.events = EPOLLIN | EPOLLRDHUP;
      interest.data.u64 = events[e].data.u64;
      epoll_ctl(poller, EPOLL_CTL_MOD, client.fd, &interest);
    }
  }

  // Then all send their request, just past the chosen fraction of a second.
  const double now = Now();
  // With startAt .51 and the clock at .20 the wait is 0.31 s. At .80 it comes out as -0.29, and
  // the added second makes it 0.71 s, to .51 of the next second.
  double wait = settings.startAt - (now - static_cast<double>(static_cast<long>(now)));
  if (wait < 0) wait += 1;
  usleep(static_cast<useconds_t>(wait * 1e6));
  for (Client& client : clients) {
    if (client.phase != Phase::Connected) continue;
    client.sent = Now();
    // A short write counts as failure, as there is no code to send the rest. MSG_NOSIGNAL turns a
    // connection closed by the server into an error instead of a SIGPIPE that would end the bench.
    if (send(client.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof kRequest - 1)) {
      finish(client, Phase::Failed);
      continue;
    }
    client.phase = Phase::Sent;
  }

  // And read their answers; the server closes each connection after it.
  while (open > 0 && Now() < deadline) {
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < ready; ++e) {
      Client& client = clients[events[e].data.u64];
      if (client.phase != Phase::Sent) continue;
      char buffer[2048];
      ssize_t got;
      // Reads until the socket is empty or closed. The stamp is asked for only while no data is
      // held, so later pieces leave firstByte alone.
      while ((got = ReceiveStamped(client.fd, buffer, sizeof buffer,
                                   client.data.empty() ? &client.firstByte : nullptr)) > 0)
        client.data.append(buffer, static_cast<size_t>(got));
      // End of stream completes the answer, but a close without a single byte is a failure. EAGAIN
      // matches neither branch and leaves the client in Sent for its next event.
      if (got == 0) {
        client.answered = Now();
        finish(client, client.data.empty() ? Phase::Failed : Phase::Done);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        finish(client, Phase::Failed);
      }
    }
  }
  const double end = Now();

  long peakKiB = 0;
  // Read before the child is stopped, as its status is gone once it has ended.
  if (settings.serverPid) peakKiB = StatusKiB(settings.serverPid, "VmHWM");
  if (child > 0) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
  }

  unsigned answered = 0, wrongStamp = 0, failed = 0, unanswered = 0;
  std::vector<double> latencies;
  // The arrival bounds start out reversed, so that the first answer replaces both. Without
  // answers, last stays before first and the rate is printed as 0.
  double slowestConnect = 0, firstArrival = end, lastArrival = start;
  double earliestFraction = 1, latestFraction = 0;
  for (Client& client : clients) {
    // Only clients cut off by the deadline still have a socket here.
    if (client.fd >= 0) close(client.fd);
    if (client.phase == Phase::Failed) ++failed;
    if (client.phase == Phase::Connecting || client.phase == Phase::Connected ||
        client.phase == Phase::Sent)
      ++unanswered;
    if (client.phase != Phase::Done) continue;
    ++answered;
    if (!StampMatches(client.data, client.firstByte)) ++wrongStamp;
    latencies.push_back(client.firstByte - client.sent);
    slowestConnect = std::max(slowestConnect, client.connected - client.started);
    firstArrival = std::min(firstArrival, client.firstByte);
    lastArrival = std::max(lastArrival, client.firstByte);
    const double fraction =
        client.firstByte - static_cast<double>(static_cast<long>(client.firstByte));
    earliestFraction = std::min(earliestFraction, fraction);
    latestFraction = std::max(latestFraction, fraction);
  }
  std::sort(latencies.begin(), latencies.end());
  // Needs the sorted list and rounds the index down: of 10000 latencies, 0.99 picks index 9899 and
  // 0.5 picks 4999.
  auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))];
  };

  std::printf("horvane-timed under load: %u connections to %s:%u (%s)\n", settings.connections,
              settings.host.c_str(), settings.port,
              child > 0 ? "service in a forked child" : "running service");
  std::printf("  %-30s %u answered, %u failed, %u unanswered, %u wrong stamp\n", "answers",
              answered, failed, unanswered, wrongStamp);
  std::printf("  %-30s %.3f s\n", "connect, slowest", slowestConnect);
  std::printf("  %-30s %.3f s / %.3f s / %.3f s\n", "answer time, median/p99/max", percentile(0.5),
              percentile(0.99), latencies.empty() ? 0.0 : latencies.back());
  // Fractions are cut to whole milliseconds: an arrival at .5178 shows as .517.
  std::printf("  %-30s .%03d .. .%03d\n", "arrival within its second",
              static_cast<int>(earliestFraction * 1000), static_cast<int>(latestFraction * 1000));
  // Answers go out in bursts at half seconds: the rate is that of the bursts.
  std::printf("  %-30s %.0f /s (answers / first to last arrival)\n", "answers per second",
              lastArrival > firstArrival ? answered / (lastArrival - firstArrival) : 0.0);
  if (settings.serverPid)
    std::printf("  %-30s %.1f MiB VmHWM of the server process (%.1f MiB idle)\n",
                "server peak memory", peakKiB / 1024.0, idleKiB / 1024.0);
  std::printf("  %-30s %.2f s (limit %.0f s)\n", "wall time", end - start, settings.timeLimit);
  // One failed, unanswered or wrongly stamped client is enough for exit code 1; slow answers alone
  // do not change it.
  return answered == settings.connections && wrongStamp == 0 ? 0 : 1;
}
