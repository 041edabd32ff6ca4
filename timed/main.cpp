// horvane-timed: the time page service the Horvane client asks for Universal Time.
#include <csignal>
#include <cstdio>
#include <string>

#include "timed/CommandLine.h"
#include "timed/Listener.h"
#include "timed/Privileges.h"
#include "timed/TimeService.h"

namespace {

constexpr int kListenBacklog = 4096;
// Descriptors kept free for the listening socket, the library's own and the logs.
constexpr unsigned long kSpareDescriptors = 64;

int Fail(const std::string& message) {
  std::fprintf(stderr, "horvane-timed: %s\n", message.c_str());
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
    std::fprintf(stderr, "horvane-timed: %s\nTry 'horvane-timed --help'.\n", command.error.c_str());
    return 2;
  }

  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  TimeServiceOptions options = command.service;
  const unsigned long files = RaiseFileLimit();
  if (files > kSpareDescriptors && files - kSpareDescriptors < options.connectionLimit)
    options.connectionLimit = static_cast<unsigned>(files - kSpareDescriptors);

  std::string error;
  UniqueFd listener = OpenListener(command.address, kListenBacklog, &error);
  if (!listener.Valid()) return Fail(error);
  const std::string bound = BoundAddress(listener.Get());
  // Root is needed for the port alone; it is given up before any request is read.
  if (!DropPrivileges(command.user, &error)) return Fail(error);

  TimeService service(options);
  if (!service.Start(std::move(listener), &error)) return Fail(error);
  std::fprintf(stderr, "horvane-timed: serving http://%s/cgi-bin/timer.pl\n", bound.c_str());

  int received = 0;
  sigwait(&stopSignals, &received);
  service.Stop();
  return 0;
}
