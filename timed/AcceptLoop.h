// SPDX-License-Identifier: MIT
// The service's door: accepts connections on the listening socket, decides who gets
// a place (ConnectionTable), reads the PROXY header of the balancers it trusts, cuts
// off requests past their deadline, and sums up what it turned away in a report every
// few seconds, on several threads, over the listening socket and its siblings. The
// per-address limit holds at every moment; of the connections one address makes within
// a moment of each other, though, a later one may be taken in first. Thread-safe.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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

// The accept threads a service runs on this machine: a crowd at the half second is
// thousands of connections within milliseconds, more than one thread takes off the
// queues before they overflow into the clients' SYN retries, a second late.
unsigned AcceptThreads();

class AcceptLoop {
 public:
  // Hands an admitted connection to the HTTP layer, with its client's address (behind a
  // balancer, the one its PROXY header named) and the bytes already read off it (that
  // header's); false when it could not take it (it has closed fd then).
  using HandOver =
      std::function<bool(int fd, const sockaddr* address, socklen_t length, size_t headerBytes)>;

  AcceptLoop(const TimeServiceOptions& options, HandOver handOver);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Takes the (non-blocking) listening sockets, all on one address (see OpenSiblings),
  // and starts accepting on `threads` threads (at least one): each its share of the
  // sockets, or all of them take turns at each when they are fewer than the threads.
  bool Start(std::vector<UniqueFd> listeners, const ConnectionPlaces& places, unsigned threads,
             std::string* error);

  // Ends the threads and closes the listening sockets. Idempotent.
  void Stop();

  // Once stopped: closes every connection that waits for a request, and returns how
  // many were in the middle of one.
  unsigned CloseWaiting();

  // Waits at most `most` until no whole request is being answered; the number still
  // being answered then.
  unsigned AwaitAnswers(std::chrono::milliseconds most);

  // What the HTTP layer tells of its connections (see ConnectionTable). Answering is
  // true when the answer is to be the connection's last.
  void Begun(int fd);
  bool Answering(int fd);
  void Answered(int fd);
  void Closed(int fd);

  // A message of the HTTP layer: the first few of each report's span are written, the
  // rest counted in the report.
  void LibraryMessage(const char* text);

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
    PendingHeaders headers;
  };

  void Loop(Acceptor& acceptor, bool reporting);
  bool AcceptWaiting(Acceptor& acceptor, int listener);
  bool FromBalancer(const AddressKey& address) const;
  void SettleHeaders(Acceptor& acceptor);
  void Close(int fd);
  void Report();
  void Wake();

  static constexpr unsigned kLibraryLinesPerReport = 3;

  const TimeServiceOptions m_options;
  const HandOver m_handOver;
  // Set by Start before the thread begins, then only read.
  ConnectionPlaces m_places;
  std::vector<UniqueFd> m_listeners;
  UniqueFd m_wakeFd;
  std::atomic<bool> m_stopping = false;  // once set, the wake-up stays readable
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
  unsigned m_libraryLines = 0;
  unsigned long long m_librarySuppressed = 0;

  // Only the first accept thread, which writes the reports, reads and writes these.
  TimeServiceCounts m_reported;
  unsigned long long m_reportedNoDescriptor = 0;
};
