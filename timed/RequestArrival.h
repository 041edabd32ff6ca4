// SPDX-License-Identifier: MIT
// When a connection's first request came in, as the kernel stamped its arrival: read
// off the connection, without taking a byte, before the HTTP library reads it (the
// library reads with plain recv and never sees the stamp). The service's own reading
// of the clock, once its thread has woken to the request, comes later by that wake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/UniqueFd.h"

class RequestArrivals {
 public:
  RequestArrivals() = default;
  ~RequestArrivals();
  RequestArrivals(const RequestArrivals&) = delete;
  RequestArrivals& operator=(const RequestArrivals&) = delete;

  // Keeps the kernel stamping arrivals while the service runs (it stamps only while
  // some socket asks for it, and begins a moment after the first one asks), and starts
  // the thread that looks at connections whose first request is still to come.
  void Start();
  // Idempotent.
  void Stop();

  // A connection just accepted, about to go to the HTTP library. Its first request is
  // stamped now when it already waits whole (the head complete, no body announced, and
  // nothing behind it), else the moment it comes, unless the library has read a byte
  // of it by then. headerBytes: what the service itself read off before (a balancer's
  // PROXY header), which is no part of the request.
  void Admitted(int fd, size_t headerBytes = 0);
  // The stamp of fd's first request (CLOCK_REALTIME), once; nothing after that or when
  // there is none (yet).
  std::optional<timespec> TakeFirst(int fd);
  // The connection is gone; its descriptor may come back for another.
  void Closed(int fd);

 private:
  // Stamps fd's first request if it waits whole and untouched; true when it is settled
  // either way (stamped, or past the point where it could be). The caller holds m_mutex,
  // so that Closed waits for the peek.
  bool Look(int fd, uint64_t generation, size_t headerBytes);
  void Watch();

  std::mutex m_mutex;
  struct Entry {
    uint64_t generation = 0;  // which connection on this descriptor
    bool watched = false;     // waiting for its first request
    bool taken = false;       // the library has had its first request
    size_t headerBytes = 0;   // read off by the service before the library had it
    std::optional<timespec> stamp;
  };
  std::unordered_map<int, Entry> m_entries;
  uint64_t m_generations = 0;
  UniqueFd m_keeper;  // asks the kernel to stamp
  UniqueFd m_epoll;   // the connections still waiting for their first request
  UniqueFd m_wake;    // ends the watching thread
  std::thread m_watcher;
};
