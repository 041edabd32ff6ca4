// SPDX-License-Identifier: MIT
// The listening socket of the service: parsing the address, binding, listening.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

// The service's listen queue: deep enough for a crowd as large as the pool (about 19,600
// with 20,000 open files) to wait in it whole. The kernel caps it at net.core.somaxconn
// (4096 by default).
inline constexpr int kServiceBacklog = 32768;
// Queues of the listening socket and its siblings at the least, where the kernel lets it
// have them: at that cap, a crowd of 19,600 fits in them whole.
inline constexpr unsigned kListenQueues = 8;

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
// The socket is non-blocking and close-on-exec. The bind takes the port alone (another
// socket on it is refused); after it the socket lets siblings of this process join
// (SO_REUSEPORT, see OpenSiblings).
UniqueFd OpenListener(const ListenAddress& address, int backlog, std::string* error);

// Up to `count` more listening sockets on listener's address, each with a queue of its
// own that the kernel fills in turn with listener's: where the listener's opener let
// siblings join (SO_REUSEPORT) and this process may bind its address. Fewer, or none,
// where it may not.
std::vector<UniqueFd> OpenSiblings(int listener, unsigned count, int backlog);

// "127.0.0.1:8080" or "[::1]:8080" for a bound socket; empty when it cannot be told.
std::string BoundAddress(int fd);

// The port a socket is bound to, or 0 when it cannot be told.
uint16_t BoundPort(int fd);
