// The time page service: answers GET and HEAD for the time page over HTTP/1.1, each
// answer sent at the middle of the second its stamp names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "timed/Listener.h"

struct TimeServiceOptions {
  unsigned connectionLimit = 16384;     // connections held at once, all clients together
  unsigned idleTimeoutSeconds = 10;     // a connection silent this long is closed (0: never)
  size_t connectionMemoryLimit = 4096;  // bytes per connection for request head and answer
  size_t requestBodyLimit = 1024;       // bytes of request body tolerated (and ignored)
  unsigned threads = 0;                 // threads serving connections; 0: chosen by the machine
  bool logErrors = true;                // network library messages to stderr
};

// Serves on a listening socket it is given. Answers:
//  - GET or HEAD "/cgi-bin/timer.pl" (any query): 200 with the time page, sent at the
//    next instant whose fractional second is .500 (less than a second after the
//    request's last byte), stamped with that second of Universal Time;
//  - another path: 404; another method on the page: 405 with "Allow: GET, HEAD";
//  - a body over requestBodyLimit: 413; malformed or oversized request heads: 4xx from
//    the HTTP layer. Nothing is ever read from the file system.
// A waiting answer never holds up another client. Start and Stop are called from one
// thread; the destructor stops the service.
class TimeService {
 public:
  explicit TimeService(TimeServiceOptions options = {});
  ~TimeService();
  TimeService(const TimeService&) = delete;
  TimeService& operator=(const TimeService&) = delete;

  // Takes the listening socket over and starts serving. On failure returns false with
  // *error set; the socket is closed either way when the service is done with it.
  bool Start(UniqueFd listener, std::string* error);

  // Closes every connection and the socket; waiting clients get no answer. Idempotent.
  void Stop();

  // The port being served, 0 when not running.
  uint16_t Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};
