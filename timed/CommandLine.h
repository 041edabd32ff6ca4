// SPDX-License-Identifier: MIT
// The command line of horvane-timed.
#pragma once

#include <string>

#include "timed/Listener.h"
#include "timed/TimeService.h"

struct CommandLine {
  enum class Action { Run, Help, Version, Error };
  Action action = Action::Run;
  std::string error;  // what was wrong, when action is Error
  ListenAddress address;
  // Both set, or neither: with them the service also speaks TLS, on tlsPort (of
  // address) when it binds its sockets itself, else on the socket systemd names "tls".
  std::string tlsCertificate;
  std::string tlsKey;
  uint16_t tlsPort = 443;
  std::string user = "nobody";  // taken on only when started as root
  TimeServiceOptions service;
};

// Options: --address ADDR, --port N, --user NAME, --idle-timeout SECONDS,
// --request-deadline SECONDS, --per-address-limit N, --requests-per-connection N,
// --connection-lifetime SECONDS, --proxy-protocol-from ADDR[/PREFIX] (repeatable),
// --tls-certificate FILE, --tls-key FILE, --tls-port N, --help, --version; each value
// either as the next argument or after "=".
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The text --help prints.
std::string UsageText();
