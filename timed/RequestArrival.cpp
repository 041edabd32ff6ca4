// The kernel's arrival stamp of a connection's first request, taken by a peek.
#include "timed/RequestArrival.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

namespace {

constexpr int kArrivalStamps = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
// A request head the peek looks at; a longer one is not whole in it, and gets no stamp.
constexpr size_t kPeekBytes = 2048;

bool HoldsNoCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

// The head is complete and nothing follows it: the stamp is the whole request's.
bool WholeRequest(std::string_view bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view head = bytes.substr(0, end);
  return !HoldsNoCase(head, "content-length") && !HoldsNoCase(head, "transfer-encoding");
}

}  // namespace

void RequestArrivals::Start() {
  m_keeper.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (m_keeper.Valid()) {
    const int flags = kArrivalStamps;
    ::setsockopt(m_keeper.Get(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
  }
}

void RequestArrivals::Stop() {
  m_keeper.Reset();
  const std::lock_guard lock(m_mutex);
  m_first.clear();
}

void RequestArrivals::Admitted(int fd) {
  std::optional<timespec> stamp;
  const int flags = kArrivalStamps;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0) {
    std::array<char, kPeekBytes> bytes;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(scm_timestamping)) + 64];
    iovec part{bytes.data(), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0 && WholeRequest(std::string_view(bytes.data(), static_cast<size_t>(got)))) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING) continue;
        scm_timestamping stamps{};
        std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
        if (stamps.ts[0].tv_sec != 0 || stamps.ts[0].tv_nsec != 0) stamp = stamps.ts[0];
      }
    }
  }
  const std::lock_guard lock(m_mutex);
  if (stamp) {
    m_first[fd] = *stamp;
  } else {
    m_first.erase(fd);
  }
}

std::optional<timespec> RequestArrivals::TakeFirst(int fd) {
  const std::lock_guard lock(m_mutex);
  const auto found = m_first.find(fd);
  if (found == m_first.end()) return std::nullopt;
  const timespec stamp = found->second;
  m_first.erase(found);
  return stamp;
}

void RequestArrivals::Closed(int fd) {
  const std::lock_guard lock(m_mutex);
  m_first.erase(fd);
}
