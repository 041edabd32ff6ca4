// SPDX-License-Identifier: MIT
// horvane-timed: the time page service the Horvane client asks for Universal Time.
#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "buildconfig/BuildConfig.h"
#include "platform/ErrorText.h"
#include "platform/TimePagePath.h"
#include "timed/CommandLine.h"
#include "timed/Listener.h"
#include "timed/Log.h"
#include "timed/Privileges.h"
#include "timed/Scheduling.h"
#include "timed/TimeService.h"

namespace {

constexpr int kListenBacklog = 4096;

int Fail(const std::string& message) {
  LogLine(LogPriority::Error, message);
  return 1;
}

// The listening socket systemd passed, if it passed one (the variables that name it
// are cleared, so nothing started from here sees them). *activated tells which.
UniqueFd PassedListener(bool* activated, std::string* error) {
  *activated = false;
  const int passed = sd_listen_fds(1);
  if (passed < 0) {
    *error = std::string("cannot take the sockets systemd passed: ") + ErrorText(-passed);
    return UniqueFd();
  }
  if (passed == 0) return UniqueFd();
  *activated = true;
  if (passed > 1) {
    *error = "systemd passed " + std::to_string(passed) + " sockets; one is served";
    return UniqueFd();
  }
  UniqueFd fd(SD_LISTEN_FDS_START);
  if (sd_is_socket(fd.Get(), AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
    *error = "the socket systemd passed is not a listening stream socket";
    return UniqueFd();
  }
  ::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "a signal";
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine command = ParseCommandLine(argc, argv);
  if (command.action == CommandLine::Action::Help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (command.action == CommandLine::Action::Version) {
    std::printf("horvane-timed %s\n", kVersion);
    return 0;
  }
  if (command.action == CommandLine::Action::Error) {
    LogLine(LogPriority::Error, command.error);
    LogLine(LogPriority::Error, "try 'horvane-timed --help'");
    return 2;
  }

  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The service sizes its pool from the limit in force when it starts.
  RaiseFileLimit();

  // Under socket activation systemd owns the port; the service never binds, so it
  // needs no capability for port 80.
  std::string error;
  bool activated = false;
  UniqueFd listener = PassedListener(&activated, &error);
  if (activated && !listener.Valid()) return Fail(error);
  if (!activated) listener = OpenListener(command.address, kListenBacklog, &error);
  if (!listener.Valid()) return Fail(error);
  const std::string bound = BoundAddress(listener.Get());
  // Before the service's threads start, so that its timer inherits it (the service
  // leaves the rest on ordinary scheduling), and while the process may still take it.
  std::string slow;
  if (!TakeRealtimeScheduling(&slow))
    LogLine(LogPriority::Info, "on ordinary scheduling (no real-time priority: " + slow + ")");
  // Root is needed for the port alone; it is given up before any request is read.
  if (!DropPrivileges(command.user, &error)) return Fail(error);

  TimeService service(command.service);
  if (!service.Start(std::move(listener), &error)) return Fail(error);
  LogLine(LogPriority::Info, std::string("version ") + kVersion + ", serving http://" + bound +
                                 kTimePagePath +
                                 (activated ? " on the socket systemd passed" : ""));
  sd_notify(0, "READY=1");

  int received = 0;
  sigwait(&stopSignals, &received);
  sd_notify(0, "STOPPING=1");
  service.Stop();
  LogLine(LogPriority::Info, std::string("stopped on ") + SignalName(received));
  return 0;
}
