// SPDX-License-Identifier: MIT
// The listening socket of the service: parsing the address, binding, listening.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/UniqueFd.h"

// Where to listen. An empty host means all interfaces (IPv6 and IPv4 where the
// system has IPv6, else IPv4 alone).
struct ListenAddress {
  std::string host;  // numeric IPv4 or IPv6 address ("[::1]" or "::1"), or empty
  uint16_t port = 80;
};

// True when host is empty or a numeric IPv4 or IPv6 address.
bool IsListenHost(const std::string& host);

// Binds and listens with the given backlog. On failure returns an invalid UniqueFd
// and sets *error to "cannot listen on ADDRESS:PORT: REASON".
// The socket is non-blocking and close-on-exec.
UniqueFd OpenListener(const ListenAddress& address, int backlog, std::string* error);

// "127.0.0.1:8080" or "[::1]:8080" for a bound socket; empty when it cannot be told.
std::string BoundAddress(int fd);

// The port a socket is bound to, or 0 when it cannot be told.
uint16_t BoundPort(int fd);
