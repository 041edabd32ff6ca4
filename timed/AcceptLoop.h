// SPDX-License-Identifier: MIT
// The service's door and its threads: accepts connections on the listening socket,
// decides who gets a place (ConnectionTable), reads the PROXY header of the balancers
// it trusts, cuts off requests past their deadline, and sums up what it turned away in
// a report every few seconds, on several threads, over the listening socket and its
// siblings. Each thread serves the connections it let in itself, to their end (its
// Work), so that a connection never changes hands. The per-address limit holds at
// every moment; of the connections one address makes within a moment of each other,
// though, a later one may be taken in first. Thread-safe.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"
#include "timed/ConnectionTable.h"
#include "timed/PendingHeaders.h"
#include "timed/TimeService.h"

// How many connections the service holds, from the open-file limit.
struct ConnectionPlaces {
  unsigned pool = 0;       // connections held at once, cut-off ones not counted
  unsigned openLimit = 0;  // connections open at once, cut-off ones counted (pool and a margin)
  size_t descriptors = 0;  // the table's size: every descriptor the process may open
};

// The pool is what the soft open-file limit leaves room for, at most connectionLimit
// when that is not 0.
ConnectionPlaces PlacesForFileLimit(unsigned connectionLimit);

class AcceptLoop {
 public:
  // What one thread serves beside the door: the connections it admitted. Runs on that
  // thread alone.
  class Work {
   public:
    virtual ~Work() = default;
    // An admitted connection, with its client's address (behind a balancer, the one its
    // PROXY header named, the header read off); false when it could not be taken (fd is
    // closed then, and told Closed).
    virtual bool Adopt(int fd, const sockaddr* address, socklen_t length) = 0;
    // Events of a connection the work watches on the thread's epoll set (see Make),
    // with the pointer it gave as their data.
    virtual void Stirred(void* connection, uint32_t events) = 0;
    // Called after each wake of the thread: does what has fallen due, and says how long
    // the thread may sleep before it is to be called again (negative: until an event).
    virtual long long Serve() = 0;
  };
  // Makes a thread's work; `epoll` is the thread's set, for the work's connections
  // (data.ptr: theirs; the door's own entries carry small numbers, below 4096).
  using MakeWork = std::function<std::unique_ptr<Work>(int epoll)>;

  AcceptLoop(const TimeServiceOptions& options, MakeWork makeWork);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Takes the (non-blocking) listening sockets, all on one address (see OpenSiblings),
  // and starts accepting on `threads` threads (at least one): each its share of the
  // sockets, or all of them take turns at each when they are fewer than the threads.
  bool Start(std::vector<UniqueFd> listeners, const ConnectionPlaces& places, unsigned threads,
             std::string* error);

  // Stops accepting; the threads go on serving what they hold.
  void StopAccepting();

  // Ends the threads, each closing what it still serves, and closes the listening
  // sockets. Idempotent.
  void Stop();

  // Once accepting has stopped: cuts off every connection that waits for a request, and
  // returns how many were in the middle of one.
  unsigned CloseWaiting();

  // Waits at most `most` until no whole request is being answered; the number still
  // being answered then.
  unsigned AwaitAnswers(std::chrono::milliseconds most);

  // What the work tells of its connections (see ConnectionTable). Answering is true
  // when the answer is to be the connection's last. Closed comes before the descriptor
  // is closed.
  void Begun(int fd);
  bool Answering(int fd);
  void Answered(int fd);
  void Closed(int fd);
  void Closed(std::span<const int> fds);  // several at once, under one taking of the lock

  TimeServiceCounts Counts() const;
  unsigned Open() const;
  unsigned Pool() const { return m_places.pool; }
  unsigned OpenLimit() const { return m_places.openLimit; }

 private:
  // One accept thread. Its balancers' connections whose header is still to come are
  // its own to watch, settle and close.
  struct Acceptor {
    std::thread thread;
    std::vector<int> listeners;  // of m_listeners
    bool shared = false;         // its listeners are other threads' too
    bool listening = false;      // its listeners are in its epoll set for new connections
    PendingHeaders headers;
    UniqueFd epoll;
    std::unique_ptr<Work> work;
  };

  void Loop(Acceptor& acceptor, bool reporting);
  void Listen(Acceptor& acceptor, bool on);
  bool AcceptWaiting(Acceptor& acceptor, int listener);
  bool FromBalancer(const AddressKey& address) const;
  void SettleHeaders(Acceptor& acceptor);
  void Close(int fd);
  void Report();
  void Wake();

  const TimeServiceOptions m_options;
  const MakeWork m_makeWork;
  // Set by Start before the thread begins, then only read.
  ConnectionPlaces m_places;
  std::vector<UniqueFd> m_listeners;
  UniqueFd m_wakeFd;
  UniqueFd m_stopFd;
  std::atomic<bool> m_stopping = false;  // once set, the wake-up stays readable
  std::atomic<bool> m_accepting = false;
  std::vector<std::unique_ptr<Acceptor>> m_acceptors;
  mutable std::mutex m_mutex;          // guards the table and the counts below
  std::condition_variable m_answered;  // the last answer underway is done
  ConnectionTable m_table;
  struct {
    unsigned long long overAddressLimit = 0, poolFull = 0, gaveWay = 0, pastDeadline = 0;
    unsigned long long noDescriptor = 0, badProxyHeader = 0;
    TimeServiceCounts Service() const {
      return {overAddressLimit, poolFull, gaveWay, pastDeadline, badProxyHeader};
    }
  } m_counts;

  // Only the first accept thread, which writes the reports, reads and writes these.
  TimeServiceCounts m_reported;
  unsigned long long m_reportedNoDescriptor = 0;
};
