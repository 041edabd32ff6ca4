// When a connection's first request came in, as the kernel stamped its arrival: read
// off the connection, without taking a byte, as it is handed to the HTTP library, which
// reads with plain recv and so never sees the stamp. The service's own reading of the
// clock, once its thread has woken to the request, comes later by that wake.
#pragma once

#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/UniqueFd.h"

class RequestArrivals {
 public:
  // Keeps the kernel stamping arrivals while the service runs (it stamps only while
  // some socket asks for it, and begins a moment after the first one asks).
  void Start();
  void Stop();

  // A connection just accepted: when its whole first request is already waiting on it
  // (the head complete, no body announced), the kernel's stamp of its arrival is kept.
  void Admitted(int fd);
  // The kept stamp of fd's first request (CLOCK_REALTIME), once; nothing after that or
  // when none was kept.
  std::optional<timespec> TakeFirst(int fd);
  // The connection is gone; its descriptor may come back for another.
  void Closed(int fd);

 private:
  std::mutex m_mutex;
  std::unordered_map<int, timespec> m_first;
  UniqueFd m_keeper;
};
