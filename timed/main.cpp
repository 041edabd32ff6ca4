// horvane-timed: the time page service the Horvane client asks for Universal Time.
#include <csignal>
#include <cstdio>
#include <string>

#include "timed/CommandLine.h"
#include "timed/Listener.h"
#include "timed/Log.h"
#include "timed/Privileges.h"
#include "timed/TimeService.h"

namespace {

constexpr int kListenBacklog = 4096;

int Fail(const std::string& message) {
  LogLine(LogPriority::Error, message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine command = ParseCommandLine(argc, argv);
  if (command.action == CommandLine::Action::Help) {
    std::fputs(UsageText().c_str(), stdout);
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

  std::string error;
  UniqueFd listener = OpenListener(command.address, kListenBacklog, &error);
  if (!listener.Valid()) return Fail(error);
  const std::string bound = BoundAddress(listener.Get());
  // Root is needed for the port alone; it is given up before any request is read.
  if (!DropPrivileges(command.user, &error)) return Fail(error);

  TimeService service(command.service);
  if (!service.Start(std::move(listener), &error)) return Fail(error);
  LogLine(LogPriority::Info, "serving http://" + bound + "/cgi-bin/timer.pl");

  int received = 0;
  sigwait(&stopSignals, &received);
  service.Stop();
  return 0;
}
