// SPDX-License-Identifier: MIT
// Programs that tests start beside them and that end with the test program, even when it
// crashes: a bus daemon among them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

// Starts argv[0] with this program's environment, standard input from /dev/null, its
// output appended to `log` and, if given, `fd3` as its descriptor 3. -1 when it could
// not start. The program is sent SIGTERM when this test program ends.
inline pid_t SpawnTied(const std::vector<std::string>& argv, const std::string& log, int fd3 = -1) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls until exec.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
      dup2(out, STDERR_FILENO) < 0) {
    _exit(127);
  }
  // dup2 onto itself would keep close-on-exec.
  if (fd3 == 3 ? fcntl(3, F_SETFD, 0) < 0 : fd3 >= 0 && dup2(fd3, 3) < 0) _exit(127);
  execve(args[0], args.data(), environ);
  _exit(127);
}

// Reads what a program reports on the pipe `fd` until a newline, the pipe closes or
// `timeout` passes; the text before the newline, or nothing when no whole line came.
inline std::optional<std::string> ReadReportedLine(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.find('\n') == std::string::npos) return std::nullopt;
  return text.substr(0, text.find('\n'));
}

struct TiedBusDaemon {
  pid_t pid = -1;       // -1 when it did not start
  std::string address;  // empty unless it reported one
  std::string error;    // why not, when it did not
};

// Starts dbus-daemon with `options` (beside --nofork, --nopidfile and the report of its
// address) and waits up to 20 s for the address it listens on.
inline TiedBusDaemon StartTiedBusDaemon(const std::vector<std::string>& options,
                                        const std::string& log) {
  TiedBusDaemon daemon;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    daemon.error = std::string("pipe2: ") + std::strerror(errno);
    return daemon;
  }
  std::vector<std::string> argv = {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile",
                                   "--print-address=3"};
  argv.insert(argv.end(), options.begin(), options.end());
  daemon.pid = SpawnTied(argv, log, fds[1]);
  close(fds[1]);
  if (daemon.pid < 0) daemon.error = std::string("fork: ") + std::strerror(errno);
  std::optional<std::string> address;
  if (daemon.pid > 0) address = ReadReportedLine(fds[0], std::chrono::seconds(20));
  close(fds[0]);
  if (!address) {
    if (daemon.error.empty()) daemon.error = "dbus-daemon did not report its address";
    return daemon;
  }
  daemon.address = *address;
  return daemon;
}
