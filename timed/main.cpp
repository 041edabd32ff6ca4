// SPDX-License-Identifier: MIT
// horvane-timed: the time page service the Horvane client asks for Universal Time.
#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "buildconfig/BuildConfig.h"
#include "platform/ErrorText.h"
#include "platform/TimePagePath.h"
#include "timed/AcceptLoop.h"
#include "timed/CommandLine.h"
#include "timed/Listener.h"
#include "timed/Log.h"
#include "timed/Privileges.h"
#include "timed/Scheduling.h"
#include "timed/TimeService.h"
#include "timed/TlsCredentials.h"

namespace {

int Fail(const std::string& message) {
  LogLine(LogPriority::Error, message);
  return 1;
}

// The listening sockets systemd passed: the one named "tls" (FileDescriptorName=tls)
// for HTTPS, another for plain HTTP, one of each at most. The variables that name them
// are cleared, so nothing started from here sees them.
struct PassedListeners {
  bool activated = false;
  UniqueFd plain, tls;
};

bool TakePassedListeners(PassedListeners* passed, std::string* error) {
  char** names = nullptr;
  const int count = sd_listen_fds_with_names(1, &names);
  if (count < 0) {
    *error = std::string("cannot take the sockets systemd passed: ") + ErrorText(-count);
    return false;
  }
  // Every descriptor is owned from here, so each is closed however this ends.
  std::vector<UniqueFd> owned;
  for (int i = 0; i < count; ++i) owned.emplace_back(SD_LISTEN_FDS_START + i);
  std::vector<std::string> named(static_cast<size_t>(count));
  if (names) {
    for (int i = 0; i < count; ++i) {
      if (names[i]) named[static_cast<size_t>(i)] = names[i];
      std::free(names[i]);
    }
    std::free(names);
  }
  passed->activated = count > 0;
  for (int i = 0; i < count; ++i) {
    const bool tls = named[static_cast<size_t>(i)] == "tls";
    UniqueFd& slot = tls ? passed->tls : passed->plain;
    if (slot.Valid()) {
      *error = std::string("systemd passed more than one socket ") +
               (tls ? "named tls" : "for plain HTTP") + "; one of each is served";
      return false;
    }
    UniqueFd& fd = owned[static_cast<size_t>(i)];
    if (sd_is_socket(fd.Get(), AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
      *error = "the socket systemd passed is not a listening stream socket";
      return false;
    }
    ::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC);
    slot = std::move(fd);
  }
  return true;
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

  // Under socket activation systemd owns the ports; the service never binds, so it
  // needs no capability for port 80 or 443.
  std::string error;
  PassedListeners passed;
  if (!TakePassedListeners(&passed, &error)) return Fail(error);
  const bool tls = !command.tlsCertificate.empty();
  UniqueFd plainListener = std::move(passed.plain);
  UniqueFd tlsListener = std::move(passed.tls);
  if (passed.activated) {
    if (tlsListener.Valid() && !tls)
      return Fail(
          "systemd passed a socket named tls, but --tls-certificate and --tls-key "
          "were not given");
    if (tls && !tlsListener.Valid())
      return Fail(
          "--tls-certificate was given, but systemd passed no socket named tls "
          "(FileDescriptorName=tls)");
  } else {
    plainListener = OpenListener(command.address, kServiceBacklog, &error);
    if (!plainListener.Valid()) return Fail(error);
    if (tls) {
      ListenAddress address = command.address;
      address.port = command.tlsPort;
      tlsListener = OpenListener(address, kServiceBacklog, &error);
      if (!tlsListener.Valid()) return Fail(error);
    }
  }
  // Siblings with queues of their own, while the process is still the user that bound
  // the socket: after a switch to another user, the kernel refuses them.
  std::vector<UniqueFd> plainListeners, tlsListeners;
  for (auto [listener, all] :
       {std::pair{&plainListener, &plainListeners}, std::pair{&tlsListener, &tlsListeners}}) {
    if (!listener->Valid()) continue;
    *all =
        OpenSiblings(listener->Get(), ServiceQueues(command.service.threads) - 1, kServiceBacklog);
    all->insert(all->begin(), std::move(*listener));
  }
  // The key is read once, now, while the process may read it: as root, or from the
  // credentials systemd hands the dynamic user.
  TimeServiceOptions tlsOptions = command.service;
  if (tls) {
    tlsOptions.tls = LoadTlsCredentials(command.tlsCertificate, command.tlsKey, &error);
    if (!tlsOptions.tls) return Fail(error);
  }
  std::string serving;
  if (!plainListeners.empty())
    serving += "http://" + BoundAddress(plainListeners[0].Get()) + std::string(kTimePagePath);
  if (!tlsListeners.empty())
    serving += (serving.empty() ? "https://" : " and https://") +
               BoundAddress(tlsListeners[0].Get()) + std::string(kTimePagePath);
  // Root is needed for the ports and the key alone; it is given up before any request
  // is read.
  if (!DropPrivileges(command.user, &error)) return Fail(error);

  // One service per kind of socket: each its own door, pool and HTTP layer. The two
  // share the process's descriptors, so each holds half the places: a pool sized for
  // all of them would run out of descriptors before it was full, and its newcomers
  // would wait outside instead of taking the place of a client still sending.
  TimeServiceOptions plainOptions = command.service;
  if (!plainListeners.empty() && !tlsListeners.empty()) {
    const unsigned half =
        std::max(1u, PlacesForFileLimit(command.service.connectionLimit).pool / 2);
    plainOptions.connectionLimit = tlsOptions.connectionLimit = half;
  }
  std::optional<TimeService> plainService, tlsService;
  if (!plainListeners.empty()) {
    plainService.emplace(plainOptions);
    if (!plainService->Start(std::move(plainListeners), &error)) return Fail(error);
  }
  if (!tlsListeners.empty()) {
    tlsService.emplace(tlsOptions);
    if (!tlsService->Start(std::move(tlsListeners), &error)) return Fail("TLS: " + error);
  }
  const bool both = plainService && tlsService;
  LogLine(LogPriority::Info, std::string("version ") + kVersion + ", serving " + serving +
                                 (passed.activated ? both ? " on the sockets systemd passed"
                                                          : " on the socket systemd passed"
                                                   : ""));
  sd_notify(0, "READY=1");

  int received = 0;
  sigwait(&stopSignals, &received);
  sd_notify(0, "STOPPING=1");
  // Both at once, so that neither takes new requests while the other answers its
  // held ones.
  std::thread stopping([&tlsService] {
    if (tlsService) tlsService->Stop();
  });
  if (plainService) plainService->Stop();
  stopping.join();
  LogLine(LogPriority::Info, std::string("stopped on ") + SignalName(received));
  return 0;
}
