// SPDX-License-Identifier: MIT
// Helpers the service's benchmarks share: the wall clock, a process's memory, and
// reading with the kernel's arrival stamp.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace timedbench {

// CLOCK_REALTIME in seconds.
inline double Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// A /proc/PID/status field in KiB ("VmHWM", "VmRSS"), 0 when unknown.
inline long StatusKiB(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string lead = std::string(key) + ":";
  while (std::getline(status, line))
    if (line.rfind(lead, 0) == 0) return std::atol(line.c_str() + lead.size());
  return 0;
}

// recv that also tells when the kernel took these bytes in (the socket has
// SO_TIMESTAMPNS; else the time of the call), so a busy client loop does not count
// against the server. arrival may be null.
inline ssize_t ReceiveStamped(int fd, char* buffer, size_t size, double* arrival) {
  iovec part{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd, &message, 0);
  if (got > 0 && arrival) {
    *arrival = Now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        *arrival = stamp.tv_sec + stamp.tv_nsec / 1e9;
      }
    }
  }
  return got;
}

// Whether data is a 200 answer whose stamp "HH:MM:SS" in front of " UTC" names the
// Universal Time second of arrival (seconds since 1970).
inline bool StampMatches(const std::string& data, double arrival) {
  if (data.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  const size_t marker = data.find(" UTC");
  if (marker == std::string::npos || marker < 8) return false;
  const time_t second = static_cast<time_t>(arrival);
  tm utc{};
  gmtime_r(&second, &utc);
  char expected[9];
  std::snprintf(expected, sizeof expected, "%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
  return data.compare(marker - 8, 8, expected) == 0;
}

}  // namespace timedbench
