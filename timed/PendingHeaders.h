// SPDX-License-Identifier: MIT
// The connections from trusted balancers whose PROXY header is still to come: watched
// on the accept thread, each read as its bytes come, without ever blocking. The
// header's bytes are taken off the connection, the client's own left for the HTTP
// layer. The deadline is the connection table's: a connection it cuts off is settled
// as gone. Not thread-safe: the accept thread alone uses it.
#pragma once

#include <sys/socket.h>

#include <unordered_map>
#include <vector>

#include "platform/UniqueFd.h"
#include "timed/ProxyHeader.h"

class PendingHeaders {
 public:
  struct Settled {
    enum class Kind { Ready, Malformed, Gone } kind = Kind::Gone;
    int fd = -1;
    ProxyHeader header;       // when Ready: its bytes have been read off
    sockaddr_storage peer{};  // the balancer
    socklen_t peerLength = 0;
  };

  // False when the watch cannot be set up.
  bool Start();
  // Readable when some connection has stirred.
  int Fd() const { return m_epoll.Get(); }
  // Watches fd, whose peer is a trusted balancer; false when it cannot (fd is the
  // caller's to close then).
  bool Add(int fd, const sockaddr_storage& peer, socklen_t peerLength);
  // The connections that stirred and are settled: Ready to be handed on, or to be
  // closed. None of them is watched any longer; those not settled still are.
  std::vector<Settled> Settle();
  // Every connection still watched, for the caller to close; the watch ends.
  std::vector<int> TakeAll();
  size_t Size() const { return m_pending.size(); }

 private:
  struct Peer {
    sockaddr_storage address{};
    socklen_t length = 0;
  };
  // Settles fd as far as what has come allows; false while its header is incomplete.
  bool Look(int fd, unsigned events, Settled* settled);

  UniqueFd m_epoll;
  std::unordered_map<int, Peer> m_pending;
};
