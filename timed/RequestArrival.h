// SPDX-License-Identifier: MIT
// When a connection's first request came in, as the kernel stamped its arrival: read
// off the connection, without taking a byte, before the HTTP library reads it (the
// library reads with plain recv and never sees the stamp). The service's own reading
// of the clock, once its thread has woken to the request, comes later by that wake.
#pragma once

#include <array>
#include <atomic>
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
  struct Entry {
    uint64_t generation = 0;  // which connection on this descriptor
    bool watched = false;     // waiting for its first request
    bool taken = false;       // the library has had its first request
    size_t headerBytes = 0;   // read off by the service before the library had it
    std::optional<timespec> stamp;
  };
  // What a peek saw of a connection's first bytes.
  struct Peeked {
    bool settled = false;  // stamped, or past the point where it could be
    std::optional<timespec> stamp;
  };
  // The entries, in shards by descriptor: every thread of the library and every accept
  // thread comes here for each connection, and one lock for all of them had them
  // queueing for it in a crowd.
  struct Shard {
    std::mutex mutex;
    std::unordered_map<int, Entry> entries;
  };
  static constexpr size_t kShards = 64;
  Shard& ShardOf(int fd) { return m_shards[static_cast<size_t>(fd) % kShards]; }

  // Whether fd's first request waits whole and untouched, and its stamp then.
  static Peeked Peek(int fd, size_t headerBytes);
  void Watch();

  std::array<Shard, kShards> m_shards;
  std::atomic<uint64_t> m_generations = 0;
  UniqueFd m_keeper;  // asks the kernel to stamp
  UniqueFd m_epoll;   // the connections still waiting for their first request
  UniqueFd m_wake;    // ends the watching thread
  std::thread m_watcher;
};
