// SPDX-License-Identifier: MIT
// The time page service: answers GET and HEAD for the time page over HTTP/1.1, each
// answer sent at the middle of the second its stamp names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "timed/AddressRange.h"
#include "timed/Listener.h"
#include "timed/PageClock.h"
#include "timed/TlsCredentials.h"

struct TimeServiceOptions {
  unsigned connectionLimit = 0;          // connections held at once, all clients together; 0: as
                                         // many as the open-file limit leaves room for
  unsigned perAddressLimit = 1024;       // connections held at once from one address (0: any)
  unsigned idleTimeoutSeconds = 10;      // a connection silent this long is closed (0: never)
  unsigned requestDeadlineSeconds = 5;   // a request not whole this long after the connection
                                         // was ready for it is cut off (0: never)
  unsigned requestsPerConnection = 100;  // answers on one connection, the last closing
                                         // it (0: any number)
  unsigned connectionLifetimeSeconds = 120;  // a connection this old closes with its next
                                             // answer (0: never)
  size_t connectionMemoryLimit = 4096;       // bytes per connection for request head and answer
  size_t requestBodyLimit = 1024;            // bytes of request body tolerated (and ignored)
  unsigned threads = 0;         // threads serving connections; 0: chosen by the machine
  unsigned reportSeconds = 10;  // refusals and cut-offs are summed up this often
  bool logErrors = true;        // summaries of what was turned away, to stderr
  // Balancers whose connections begin with a PROXY header naming the client: the header
  // is required from them, and the client it names is the one limited and logged.
  std::vector<AddressRange> proxyProtocolFrom;
  // Set: every connection speaks TLS with these, the handshake within the request's
  // deadline; nullptr: plain HTTP.
  std::shared_ptr<const TlsCredentials> tls;
};

// What the service turned away or cut off since it started.
struct TimeServiceCounts {
  unsigned long long overAddressLimit = 0;  // refused: their address held its limit
  unsigned long long poolFull = 0;          // refused: every place held a whole request
  unsigned long long gaveWay = 0;           // incomplete, closed to make room for a newcomer
  unsigned long long pastDeadline = 0;      // closed: the request was not whole in time
  unsigned long long badProxyHeader = 0;    // closed: a balancer's PROXY header was malformed
};

// The threads a service serves on: `threads` (TimeServiceOptions::threads), or when
// that is 0 three in five of the machine's CPUs, within reason.
unsigned ServiceThreads(unsigned threads);
// The queues a listening socket is given (itself and its siblings) where it may: one
// for each thread, and at least kListenQueues.
unsigned ServiceQueues(unsigned threads);

// Serves on a listening socket it is given. Answers:
//  - GET or HEAD "/cgi-bin/timer.pl" (any query): 200 with the time page, its body sent
//    with its head at the next instant whose fractional second is .500 (less than a
//    second after the request's last byte), stamped with the second of Universal Time
//    in which it is sent; every page also says when the request was whole (header
//    Time-Received: when the read that completed it came in, by the kernel's arrival
//    stamp where it has one, else at the service's own reading) and, behind the stamp,
//    when the page was sent (see platform/ServiceInstants.h);
//  - another path: 404; another method on the page: 405 with "Allow: GET, HEAD";
//  - a body over requestBodyLimit: 413, and the connection closed;
//  - two Content-Length fields, or one with Transfer-Encoding, an HTTP/1.1 request
//    without Host or any with two, a space or tab in the target: 400, and the
//    connection closed, the body unread (see JudgeRequestHead);
//  - other malformed request heads: 400; a request line longer than the memory of a
//    connection (connectionMemoryLimit): 414; a head longer than it: 431; an HTTP
//    version other than 1.x: 505; each closing the connection; a first line of one
//    word: the connection closed without an answer (see ParseHttpHead).
// Over TLS (options.tls) the answers are the same; the stamp is that of the TLS record
// whose read completed the request (a read may hold a pipelined request's start too).
// An absolute target ("http://host/cgi-bin/timer.pl") is judged by its path. Nothing
// is ever read from the file system.
// A connection stays open after its answer (HTTP/1.1 keep-alive, 404 included) under
// the same bounds as a new one, until its requestsPerConnection-th answer or the
// first answer it asks for connectionLifetimeSeconds after it was accepted: that
// answer says "Connection: close" and the connection closes after it, pipelined
// requests unread. The connection is ready for a request when it is accepted, and
// again when the answer before it is done; from then the request must be whole within
// requestDeadlineSeconds. When every place is taken, the connection that has waited
// longest for an incomplete request is closed for the newcomer, so a client whose
// request is whole is never turned away by clients still sending theirs.
// A held answer costs other clients nothing while it waits, except in the last tenth of
// a millisecond before its half second: the thread that sends it then waits for the
// instant awake, and the clients that thread serves wait with it. Each connection is
// served by one thread from its accept to its close, but for the page itself: the
// pages due at a half second are shared among the threads while they go out. Head and
// page go out in one write. Start and Stop are called from one thread; the destructor stops the
// service. Start leaves the calling thread, and every thread of the service, on ordinary
// scheduling: a crowd served at real-time priority would starve every ordinary program
// on the service's CPUs. The half seconds are those of `clock`, which outlives the
// service.
class TimeService {
 public:
  explicit TimeService(TimeServiceOptions options = {}, const PageClock& clock = PageClock::Real());
  ~TimeService();
  TimeService(const TimeService&) = delete;
  TimeService& operator=(const TimeService&) = delete;

  // Takes the listening socket over and starts serving. On failure returns false with
  // *error set; the socket is closed either way when the service is done with it.
  // With its siblings (OpenSiblings), each with a queue of its own, where it allows them.
  bool Start(UniqueFd listener, std::string* error);
  // The same, on a listening socket (the first) and the siblings the caller opened
  // (while it still could: a sibling is bound by the same user as the socket).
  bool Start(std::vector<UniqueFd> listeners, std::string* error);

  // Stops accepting, closes every connection still sending its request (or idle),
  // gives the answers held for their half second (at most a second and a half is
  // waited for them), each closing its connection, then closes the rest and the
  // socket, with a line to stderr (logErrors) when any were answered or closed.
  // Idempotent.
  void Stop();

  // The port being served, 0 when not running.
  uint16_t Port() const;

  // Connections held at once when running (the pool, from connectionLimit or the
  // open-file limit), 0 when not running.
  unsigned ConnectionLimit() const;

  // Client connections open now, those cut off and still closing included; 0 when not
  // running.
  unsigned OpenConnections() const;

  TimeServiceCounts Counts() const;

  // Answers held now for their half second; 0 when not running.
  size_t HeldAnswers() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};
