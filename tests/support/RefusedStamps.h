// SPDX-License-Identifier: MIT
// The kernel's socket stamps refused, as qemu-user, gVisor and some container runtimes
// refuse them, put into the stamps' seam (platform/ArrivalStamp.h) for as long as the
// object lives. Every other socket call, and every call outside the seam, is the
// system's. One at a time.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/ArrivalStamp.h"

enum class StampRefusal {
  // SO_TIMESTAMPING and SO_TIMESTAMPNS fail with ENOPROTOOPT. A peek that is made all
  // the same carries a stamp from 1970, so relying on it shows.
  Option,
  // The option is taken, but nothing is ever stamped: the error queue answers 0 with
  // nothing in it, as qemu's does, and a peek brings the bytes without a stamp.
  Nothing,
};

constexpr const char* NameOf(StampRefusal refusal) {
  return refusal == StampRefusal::Option ? "option refused" : "nothing stamped";
}

// The ways a test meets the kernel's stamps: granted (nothing put in the seam), and
// refused each way.
struct StampCase {
  const char* name;
  std::optional<StampRefusal> refusal;
};
inline constexpr StampCase kStampCases[] = {{"stamps granted", std::nullopt},
                                            {NameOf(StampRefusal::Option), StampRefusal::Option},
                                            {NameOf(StampRefusal::Nothing), StampRefusal::Nothing}};

class RefusedStamps {
 public:
  // More reads than any bounded use of the stamps makes in a test; past it every read
  // fails, so a spin ends and shows.
  static constexpr int kSpin = 100'000;

  explicit RefusedStamps(StampRefusal refusal) : m_previous(g_stampCalls.load()) {
    s_refusal = refusal;
    s_errorQueueReads = 0;
    s_peeks = 0;
    g_stampCalls.store(&kCalls);
  }
  ~RefusedStamps() { g_stampCalls.store(m_previous); }
  RefusedStamps(const RefusedStamps&) = delete;
  RefusedStamps& operator=(const RefusedStamps&) = delete;

  static int ErrorQueueReads() { return s_errorQueueReads; }
  static int Peeks() { return s_peeks; }
  static bool Spun() { return s_errorQueueReads + s_peeks > kSpin; }

 private:
  static int SetOption(int fd, int level, int name, const void* value, socklen_t length) {
    const bool stamps = level == SOL_SOCKET && (name == SO_TIMESTAMPING || name == SO_TIMESTAMPNS);
    if (stamps && s_refusal == StampRefusal::Option) {
      errno = ENOPROTOOPT;
      return -1;
    }
    return ::setsockopt(fd, level, name, value, length);
  }

  static ssize_t Receive(int fd, msghdr* message, int flags) {
    const bool errorQueue = (flags & MSG_ERRQUEUE) != 0;
    ++(errorQueue ? s_errorQueueReads : s_peeks);
    if (Spun()) {
      errno = EAGAIN;
      return -1;
    }
    if (errorQueue) return 0;  // the message left as it was handed in
    const ssize_t got = ::recvmsg(fd, message, flags);
    if (got <= 0) return got;
    if (s_refusal == StampRefusal::Nothing) {
      message->msg_controllen = 0;
    } else if (message->msg_controllen >= CMSG_SPACE(sizeof(scm_timestamping))) {
      // In place of the kernel's answer, which has none: only a use that ignored the
      // option's refusal would take it.
      message->msg_controllen = CMSG_SPACE(sizeof(scm_timestamping));
      cmsghdr* part = CMSG_FIRSTHDR(message);
      part->cmsg_level = SOL_SOCKET;
      part->cmsg_type = SCM_TIMESTAMPING;
      part->cmsg_len = CMSG_LEN(sizeof(scm_timestamping));
      scm_timestamping stamps{};
      stamps.ts[0] = timespec{1, 0};
      std::memcpy(CMSG_DATA(part), &stamps, sizeof stamps);
    }
    return got;
  }

  static constexpr StampCalls kCalls{SetOption, Receive};
  static inline std::atomic<StampRefusal> s_refusal{StampRefusal::Option};
  static inline std::atomic<int> s_errorQueueReads{0};
  static inline std::atomic<int> s_peeks{0};
  const StampCalls* m_previous;
};
