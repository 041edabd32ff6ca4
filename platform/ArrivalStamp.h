// SPDX-License-Identifier: MIT
// The kernel's arrival stamp of what waits on a socket, read without taking a byte.
// The socket must ask for software receive stamps (kArrivalStampFlags, SO_TIMESTAMPING);
// the kernel stamps only while some socket on the machine asks, and begins a moment
// after the first one does.
#pragma once

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <optional>

inline constexpr int kArrivalStampFlags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;

// The software stamp (CLOCK_REALTIME) a received or error-queue message carries, if any.
inline std::optional<timespec> MessageStamp(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING) continue;
    scm_timestamping stamps{};
    std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
    if (stamps.ts[0].tv_sec == 0 && stamps.ts[0].tv_nsec == 0) return std::nullopt;
    return stamps.ts[0];
  }
  return std::nullopt;
}

struct PeekedArrival {
  ssize_t bytes = -1;             // how many waiting bytes were copied into the buffer
  std::optional<timespec> stamp;  // the latest arrival among them
};

// Copies what waits on the socket (at most `size` bytes) without taking it, with the
// kernel's stamp of its latest arrival. bytes <= 0 when nothing waits.
inline PeekedArrival PeekArrival(int fd, char* buffer, size_t size) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(scm_timestamping)) + 64];
  iovec part{buffer, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  PeekedArrival peeked;
  peeked.bytes = recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT);
  if (peeked.bytes > 0) peeked.stamp = MessageStamp(message);
  return peeked;
}
