// SPDX-License-Identifier: MIT
// The PROXY protocol header (versions 1 and 2, as HAProxy's proxy-protocol.txt has
// them) that a balancer sends ahead of the client's bytes: who the client is. A pure
// function of the bytes received so far; the service reads it only from balancers it
// was told to trust.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string_view>

// Every header fits in this many bytes: version 1's line at most 107, version 2's 16
// and what its length field announces, which may not take it past the bound.
inline constexpr size_t kProxyHeaderMost = 4096;
inline constexpr size_t kProxyLineMost = 107;

enum class ProxyHeaderStatus {
  NeedMore,   // a header's beginning, not yet whole
  Malformed,  // not a header, or one that breaks the format: the connection is closed
  Parsed,
};

struct ProxyHeader {
  ProxyHeaderStatus status = ProxyHeaderStatus::NeedMore;
  int version = 0;  // 1 or 2, once known
  // The connection is served as from its own peer, the balancer: version 2's LOCAL
  // (its health checks), version 1's UNKNOWN, and version 2 with no address it can
  // carry (UNSPEC, a UNIX socket, a datagram).
  bool local = false;
  sockaddr_storage source{};  // the client, when Parsed and not local
  socklen_t sourceLength = 0;
  size_t length = 0;  // the header's bytes, when Parsed: the client's own bytes follow
  // Version 2's TLVs, whole and well-formed, as offset and length in the bytes; none
  // is read, every type is skipped.
  size_t tlvOffset = 0;
  size_t tlvLength = 0;
};

// Reads the header that `bytes` begins with (the connection's first bytes, any number).
ProxyHeader ParseProxyHeader(std::string_view bytes);
