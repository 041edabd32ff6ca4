// SPDX-License-Identifier: MIT
// The kernel's arrival stamp of a connection's first request, taken by a peek.
#include "timed/RequestArrival.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "platform/ArrivalStamp.h"
#include "timed/Scheduling.h"

namespace {

// A request head the peek looks at; a longer one is not whole in it, and gets no stamp.
constexpr size_t kPeekBytes = 2048;
constexpr int kEvents = 64;

bool HoldsNoCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

// One whole request and nothing behind it: the latest arrival is its last byte's.
bool WholeRequest(std::string_view bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 != bytes.size()) return false;
  const std::string_view head = bytes.substr(0, end);
  return !HoldsNoCase(head, "content-length") && !HoldsNoCase(head, "transfer-encoding");
}

// Whether a reader has taken any byte of the connection yet, beyond the `read` the
// service took itself; nothing when unknown.
std::optional<bool> Untouched(int fd, size_t read) {
  tcp_info info{};
  socklen_t length = sizeof info;
  int waiting = 0;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received ||
      ::ioctl(fd, SIOCINQ, &waiting) != 0 || waiting < 0) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received == static_cast<uint64_t>(waiting) + read;
}

}  // namespace

RequestArrivals::~RequestArrivals() {
  Stop();
}

void RequestArrivals::Start() {
  m_keeper.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Refused, it keeps nothing: the connections' own requests are refused alike.
  if (m_keeper.Valid()) AskForStamps(m_keeper.Get(), kArrivalStampFlags);
  m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
  m_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m_epoll.Valid() || !m_wake.Valid()) return;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = UINT64_MAX;
  ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_wake.Get(), &wake);
  m_watcher = std::thread([this] {
    NameThread("timed-arrivals");
    Watch();
  });
}

void RequestArrivals::Stop() {
  if (m_watcher.joinable()) {
    const uint64_t one = 1;
    (void)!::write(m_wake.Get(), &one, sizeof one);
    m_watcher.join();
  }
  m_epoll.Reset();
  m_wake.Reset();
  m_keeper.Reset();
  for (Shard& shard : m_shards) {
    const std::lock_guard lock(shard.mutex);
    shard.entries.clear();
  }
}

RequestArrivals::Peeked RequestArrivals::Peek(int fd, size_t headerBytes) {
  std::array<char, kPeekBytes> bytes;
  const std::optional<bool> before = Untouched(fd, headerBytes);
  const PeekedArrival peeked = PeekArrival(fd, bytes.data(), bytes.size());
  // Untouched on both sides of the peek: what it saw starts at the connection's first
  // byte, so it is the first request.
  const std::optional<bool> after = Untouched(fd, headerBytes);
  const bool nothingYet = peeked.bytes < 0 && before.value_or(false);
  const bool first =
      before.value_or(false) && after.value_or(false) && peeked.bytes > 0 &&
      WholeRequest(std::string_view(bytes.data(), static_cast<size_t>(peeked.bytes)));
  Peeked result;
  result.settled = !nothingYet;
  if (first) result.stamp = peeked.stamp;
  return result;
}

void RequestArrivals::Admitted(int fd, size_t headerBytes) {
  // Refused (some sandboxes and emulators), the connection is never looked at: its
  // request's time is the service's own reading.
  if (!AskForStamps(fd, kArrivalStampFlags)) return;
  // Not yet the library's: no other thread reads or closes fd, so the peek needs no lock.
  // In a crowd the request mostly comes after the accept: then one look at the queue
  // tells (only the service has read from it), where the whole peek takes five calls
  // to see nothing.
  int waiting = 0;
  const bool nothingYet = ::ioctl(fd, SIOCINQ, &waiting) == 0 && waiting == 0;
  const Peeked peeked = nothingYet ? Peeked{} : Peek(fd, headerBytes);
  const uint64_t generation = ++m_generations;
  const bool watch = !peeked.settled && m_epoll.Valid();
  {
    Shard& shard = ShardOf(fd);
    const std::lock_guard lock(shard.mutex);
    // Still to come: watched until it does. A descriptor comes back only after it was
    // closed, which takes it out of the watch; the generation tells a late event apart.
    shard.entries[fd] = Entry{generation, watch, false, headerBytes, peeked.stamp};
  }
  if (!watch) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = (generation << 32) | static_cast<uint32_t>(fd);
  ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &event);
}

void RequestArrivals::Watch() {
  // A wait that fails again and again would spin: the watch ends then, and the
  // connections still watched get no stamp. A signal's interruption is no failure.
  constexpr int kMostFailedWaits = 16;
  std::array<epoll_event, kEvents> events;
  for (int failed = 0; failed < kMostFailedWaits;) {
    const int ready = ::epoll_wait(m_epoll.Get(), events.data(), kEvents, -1);
    failed = ready < 0 && errno != EINTR ? failed + 1 : 0;
    for (int i = 0; i < ready; ++i) {
      const uint64_t data = events[i].data.u64;
      if (data == UINT64_MAX) return;
      const int fd = static_cast<int>(data & 0xffffffffu);
      const uint64_t generation = data >> 32;
      // Held through the peek: the library tells Closed before it closes the descriptor,
      // so the peek never meets a closed one, nor one that already serves another
      // connection. The peek does not block.
      Shard& shard = ShardOf(fd);
      const std::lock_guard lock(shard.mutex);
      const auto found = shard.entries.find(fd);
      if (found == shard.entries.end() || (found->second.generation & 0xffffffffu) != generation ||
          !found->second.watched) {
        continue;
      }
      found->second.watched = false;
      const Peeked peeked = Peek(fd, found->second.headerBytes);
      // Once the library has had the first request, a stamp would be another's.
      if (peeked.stamp && !found->second.taken) found->second.stamp = peeked.stamp;
      ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
    }
  }
}

std::optional<timespec> RequestArrivals::TakeFirst(int fd) {
  Shard& shard = ShardOf(fd);
  const std::lock_guard lock(shard.mutex);
  const auto found = shard.entries.find(fd);
  if (found == shard.entries.end()) return std::nullopt;
  const std::optional<timespec> stamp = found->second.stamp;
  found->second.stamp.reset();
  found->second.taken = true;
  return stamp;
}

void RequestArrivals::Closed(int fd) {
  Shard& shard = ShardOf(fd);
  const std::lock_guard lock(shard.mutex);
  const auto found = shard.entries.find(fd);
  if (found == shard.entries.end()) return;
  // Closing the descriptor takes it out of the watch as well.
  if (found->second.watched && m_epoll.Valid())
    ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
  shard.entries.erase(found);
}
