// SPDX-License-Identifier: MIT
// When a TLS connection's latest record came in, as the kernel stamped it. The bytes
// on a TLS connection are records, so the peek that stamps a plain first request
// (RequestArrivals) cannot tell a whole request in them; instead the TLS layer's own
// reads go through here (GnuTLS's pull function, as recvmsg with the stamp), and the
// stamp of the read that completed a request is that request's instant.
#pragma once

#include <ctime>
#include <optional>

struct MHD_Connection;

// One connection's reads; made and read in the HTTP library's thread that serves it.
struct TlsReads {
  int fd = -1;
  void* session = nullptr;         // gnutls_session_t
  std::optional<timespec> latest;  // the stamp of the latest bytes read, if the kernel gave one
};

// Puts the reads of connection's TLS session through a stamped recvmsg. To be called
// before the library reads from it (as it announces the connection); the result
// lives until the connection is closed, the caller owns it. nullptr when the
// connection has no TLS session or the kernel refuses to stamp (it reads as before
// then).
TlsReads* StampTlsReads(MHD_Connection* connection);
