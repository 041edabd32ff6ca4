// SPDX-License-Identifier: MIT
// The header is peeked at, whole or not, and only once it is whole are its own bytes
// read off: nothing of what follows is taken, whatever the balancer sent with it. The
// watch is edge-triggered, so bytes already peeked at wake it only when more come.
#include "timed/PendingHeaders.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace {

constexpr int kEventsPerSettle = 256;

}  // namespace

bool PendingHeaders::Start() {
  m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
  m_pending.clear();
  return m_epoll.Valid();
}

bool PendingHeaders::Add(int fd, const sockaddr_storage& peer, socklen_t peerLength) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.fd = fd;
  if (!m_epoll.Valid() || ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
  m_pending[fd] = Peer{peer, peerLength};
  return true;
}

std::vector<PendingHeaders::Settled> PendingHeaders::Settle() {
  std::vector<Settled> settled;
  std::array<epoll_event, kEventsPerSettle> events;
  const int ready = ::epoll_wait(m_epoll.Get(), events.data(), kEventsPerSettle, 0);
  for (int i = 0; i < ready; ++i) {
    const int fd = events[i].data.fd;
    const auto found = m_pending.find(fd);
    if (found == m_pending.end()) continue;
    Settled one;
    one.fd = fd;
    one.peer = found->second.address;
    one.peerLength = found->second.length;
    if (!Look(fd, events[i].events, &one)) continue;
    ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
    m_pending.erase(found);
    settled.push_back(one);
  }
  return settled;
}

bool PendingHeaders::Look(int fd, unsigned events, Settled* settled) {
  using Kind = Settled::Kind;
  // Hung up: shut down here (past its deadline, or giving way) or reset by the peer.
  if (events & (EPOLLHUP | EPOLLERR)) {
    settled->kind = Kind::Gone;
    return true;
  }
  std::array<char, kProxyHeaderMost> bytes;
  const ssize_t peeked = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (peeked <= 0) {
    settled->kind = Kind::Gone;
    return true;
  }
  settled->header = ParseProxyHeader(std::string_view(bytes.data(), static_cast<size_t>(peeked)));
  switch (settled->header.status) {
    case ProxyHeaderStatus::NeedMore:
      // The balancer has finished sending: the header will never be whole.
      if (!(events & EPOLLRDHUP)) return false;
      settled->kind = Kind::Gone;
      return true;
    case ProxyHeaderStatus::Malformed:
      settled->kind = Kind::Malformed;
      return true;
    case ProxyHeaderStatus::Parsed:
      break;
  }
  // The bytes are waiting, so this takes them at once, and exactly them.
  const ssize_t taken = ::recv(fd, bytes.data(), settled->header.length, MSG_DONTWAIT);
  settled->kind = taken == static_cast<ssize_t>(settled->header.length) ? Kind::Ready : Kind::Gone;
  return true;
}

std::vector<int> PendingHeaders::TakeAll() {
  std::vector<int> fds;
  fds.reserve(m_pending.size());
  for (const auto& [fd, peer] : m_pending) {
    ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
    fds.push_back(fd);
  }
  m_pending.clear();
  return fds;
}
