// SPDX-License-Identifier: MIT
// The crowd the service's load benchmarks send: clients from 64 loopback addresses,
// one GET each, opened all at once or at a steady rate, each reading its answer to
// the end, on a few threads of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/TimedBench.h"

namespace timedbench {

constexpr const char kCrowdRequest[] =
    "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Pendrel\r\n"
    "Connection: close\r\n\r\n";
constexpr unsigned kAddresses = 64;  // clients come from 127.0.0.2 .. 127.0.0.65
constexpr unsigned kClientThreads = 4;

// What is sent: a crowd all at once, then a steady rate of new connections.
struct CrowdLoad {
  unsigned crowd = 19000;
  unsigned rate = 15000;  // new connections a second
  double rateSeconds = 4;

  // Takes --crowd, --rate or --rate-seconds with its value; false for any other option.
  bool Take(std::string_view name, const char* value) {
    if (name == "--crowd")
      crowd = static_cast<unsigned>(std::atoi(value));
    else if (name == "--rate")
      rate = static_cast<unsigned>(std::atoi(value));
    else if (name == "--rate-seconds")
      rateSeconds = std::atof(value);
    else
      return false;
    return true;
  }
  bool Valid() const { return crowd > 0 && rate > 0 && rateSeconds > 0 && rateSeconds <= 30; }
};

struct Client {
  int fd = -1;
  bool connected = false, done = false, failed = false;
  double start = 0;      // when connect is due
  double started = 0;    // connect called
  double connectAt = 0;  // established
  double lastByte = 0;   // the kernel's stamp of the answer's last bytes
  std::string data;
};

inline sockaddr_in Loopback(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

inline void Open(Client& c, unsigned index, uint16_t port, int poller, unsigned slot) {
  c.started = Now();
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) {
    c.failed = c.done = true;
    return;
  }
  const int on = 1;
  setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const std::string from = "127.0.0." + std::to_string(2 + index % kAddresses);
  const sockaddr_in source = Loopback(from.c_str(), 0);
  const sockaddr_in to = Loopback("127.0.0.1", port);
  if (bind(c.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      (connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS)) {
    close(c.fd);
    c.fd = -1;
    c.failed = c.done = true;
    return;
  }
  epoll_event interest{};
  interest.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
  interest.data.u32 = slot;
  epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &interest);
}

inline void Finish(Client& c, bool failed) {
  close(c.fd);
  c.fd = -1;
  c.done = true;
  c.failed = failed;
}

// Runs clients[i] for every i = first (mod step), each opened at its start time, until
// all are done or until.
inline void RunClients(std::vector<Client>& clients, unsigned first, unsigned step, uint16_t port,
                       double until) {
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  std::vector<unsigned> mine;
  for (unsigned i = first; i < clients.size(); i += step) mine.push_back(i);
  size_t next = 0, open = 0;
  std::vector<epoll_event> events(1024);
  char buffer[4096];
  while (Now() < until && (next < mine.size() || open > 0)) {
    double now = Now();
    while (next < mine.size() && clients[mine[next]].start <= now) {
      Client& c = clients[mine[next]];
      Open(c, mine[next], port, poller, static_cast<unsigned>(next));
      if (!c.done) ++open;
      ++next;
      if ((next & 63) == 0) now = Now();
    }
    int wait = 50;
    if (next < mine.size())
      wait = std::clamp(static_cast<int>((clients[mine[next]].start - Now()) * 1000), 0, 50);
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), wait);
    for (int e = 0; e < ready; ++e) {
      Client& c = clients[mine[events[e].data.u32]];
      if (c.done) continue;
      if (!c.connected && (events[e].events & EPOLLOUT)) {
        c.connected = true;
        c.connectAt = Now();
        if (send(c.fd, kCrowdRequest, sizeof kCrowdRequest - 1, MSG_NOSIGNAL) !=
            sizeof kCrowdRequest - 1) {
          Finish(c, true);
          --open;
          continue;
        }
        epoll_event interest{};
        interest.events = EPOLLIN | EPOLLRDHUP;
        interest.data.u32 = events[e].data.u32;
        epoll_ctl(poller, EPOLL_CTL_MOD, c.fd, &interest);
      }
      if (!(events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
      for (;;) {
        double arrival = 0;
        const ssize_t got = ReceiveStamped(c.fd, buffer, sizeof buffer, &arrival);
        if (got > 0) {
          c.data.append(buffer, static_cast<size_t>(got));
          c.lastByte = arrival;
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
        Finish(c, got < 0);
        --open;
        break;
      }
    }
  }
  for (unsigned i : mine)
    if (clients[i].fd >= 0) Finish(clients[i], true);
  close(poller);
}

// Runs every client, on kClientThreads threads, until all are done or until.
inline void Run(std::vector<Client>& clients, uint16_t port, double until) {
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kClientThreads; ++t)
    threads.emplace_back([&, t] { RunClients(clients, t, kClientThreads, port, until); });
  for (std::thread& thread : threads) thread.join();
}

// A crowd all due at once, just past a half second, so each waits about as long as it can.
inline std::vector<Client> Crowd(unsigned count) {
  const double now = Now();
  double at = std::floor(now) + 0.51;
  if (at < now + 0.3) at += 1;
  std::vector<Client> clients(count);
  for (Client& c : clients) c.start = at;
  return clients;
}

// rate new clients a second for seconds, the first in a fifth of a second.
inline std::vector<Client> Steady(unsigned rate, double seconds) {
  const double at = Now() + 0.2;
  std::vector<Client> clients(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < clients.size(); ++i) clients[i].start = at + i / static_cast<double>(rate);
  return clients;
}

// The clients whose answer is a 200.
inline unsigned Answered(const std::vector<Client>& clients) {
  return static_cast<unsigned>(std::count_if(clients.begin(), clients.end(), [](const Client& c) {
    return !c.failed && c.data.compare(0, 12, "HTTP/1.1 200") == 0;
  }));
}

// A port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback("127.0.0.1", 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Loopback("127.0.0.1", port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return ok;
}

// Whether a server accepts on port within 5 s.
inline bool WaitForPort(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    if (Accepts(port)) return true;
    usleep(50000);
  }
  return false;
}

// The first word of a /proc/sys file ("net/core/somaxconn"), empty when unreadable.
inline std::string KernelSetting(const char* name) {
  std::ifstream file(std::string("/proc/sys/") + name);
  std::string value;
  file >> value;
  return value;
}

}  // namespace timedbench
