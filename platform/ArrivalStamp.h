// SPDX-License-Identifier: MIT
// The kernel's stamps of a socket's traffic, and the few socket calls that fetch them.
// The socket must ask for software stamps (kArrivalStampFlags, SO_TIMESTAMPING); the
// kernel stamps arrivals only while some socket on the machine asks, and begins a
// moment after the first one does. Some kernels, sandboxes and emulators (qemu-user,
// gVisor) refuse the option or answer the error queue with nothing: the stamps only
// refine instants their callers also read themselves, so every use here is bounded and
// a refusal simply means no stamp.
#pragma once

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <optional>

inline constexpr int kArrivalStampFlags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;

// The socket calls the stamps go through: the system's, unless a test has put in its
// own (refusing ones, as an emulator does) before the sockets it looks at are opened.
// One atomic load beside each system call.
struct StampCalls {
  int (*setOption)(int fd, int level, int name, const void* value, socklen_t length) = ::setsockopt;
  ssize_t (*receive)(int fd, msghdr* message, int flags) = ::recvmsg;
};
inline constexpr StampCalls kSystemStampCalls{};
inline std::atomic<const StampCalls*> g_stampCalls{&kSystemStampCalls};

inline const StampCalls& CurrentStampCalls() {
  return *g_stampCalls.load(std::memory_order_relaxed);
}

// Asks the kernel to stamp fd's traffic as `flags` say; false when it refuses.
inline bool AskForStamps(int fd, int flags) {
  return CurrentStampCalls().setOption(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

// The software stamp (CLOCK_REALTIME) a received or error-queue message carries, if any.
// A message has a handful of control parts at most; more is a broken answer.
inline std::optional<timespec> MessageStamp(msghdr& message) {
  constexpr int kMostParts = 8;
  int parts = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr && parts < kMostParts;
       c = CMSG_NXTHDR(&message, c), ++parts) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING ||
        c->cmsg_len < CMSG_LEN(sizeof(scm_timestamping))) {
      continue;
    }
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

// Receives what waits on the socket (at most `size` bytes, recvmsg's `flags`) with the
// kernel's stamp of its latest arrival. bytes < 0 (errno set) on failure, 0 at its end.
// Worth calling only on a socket whose stamps the kernel granted: on any other the stamp
// is nothing.
inline PeekedArrival ReceiveArrival(int fd, char* buffer, size_t size, int flags) {
  // Zeroed, so a call that answers without filling it in reads as no stamp.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(scm_timestamping)) + 64] = {};
  iovec part{buffer, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  PeekedArrival received;
  received.bytes = CurrentStampCalls().receive(fd, &message, flags);
  if (received.bytes > 0) received.stamp = MessageStamp(message);
  return received;
}

// Copies what waits on the socket without taking it, as above. bytes <= 0 when nothing
// waits.
inline PeekedArrival PeekArrival(int fd, char* buffer, size_t size) {
  return ReceiveArrival(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
}
