// SPDX-License-Identifier: MIT
// The time page service on an event loop of its own: each door thread (AcceptLoop)
// serves the connections it let in, from their first byte to their close, on one epoll
// set. A request for the page is held on that thread, which reads nothing more of its
// connection meanwhile, until the next half second; the thread wakes for it a moment
// ahead, waits out the rest, reads the clock and sends head and page in one write, so
// the page's instants are read a microsecond or two before its bytes leave. A crowd's
// pages go out on all the threads at once, each sending another's once its own are out.
#include "timed/TimeService.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ArrivalStamp.h"
#include "platform/ErrorText.h"
#include "platform/ServiceInstants.h"
#include "timed/AcceptLoop.h"
#include "timed/HttpRequest.h"
#include "timed/Log.h"
#include "timed/Scheduling.h"
#include "timed/TimePage.h"
#include "timed/TimeRequest.h"
#include "timed/TlsSession.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr long long kSecondNs = 1'000'000'000;
// A thread wakes this long before its first answer falls due (its sleep ends a few tens
// of microseconds late on an idle machine) and waits out the rest awake.
constexpr long long kWakeLeadNs = 100'000;
// How soon a thread looks again at the pages of its burst another thread is sending.
constexpr long long kBurstCheckNs = 200'000;
// A sleep at most this long ends within a few microseconds of its time.
constexpr long long kExactSleepNs = 4'000'000;
// How long Stop waits for the answers underway: the held ones fall due within a second.
constexpr std::chrono::milliseconds kStopGrace{1500};
// Every page of its own has this length (its fields have fixed widths).
const size_t kPageLength = TimePage(timespec{}).size();
// Bytes read off a connection at once.
constexpr size_t kReadBytes = 4096;
// Connections silent past their idle time are looked for this often.
constexpr auto kIdleScan = std::chrono::milliseconds(250);

// A refusal's text and whether its answer closes the connection whatever else holds.
struct Refusal {
  int status;
  const char* reason;
  const char* body;
  bool closes;
};

constexpr Refusal kNotFound{404, "Not Found", "<html><body><p>Not found</p></body></html>\n",
                            false};
constexpr Refusal kNotAllowed{405, "Method Not Allowed",
                              "<html><body><p>Method not allowed</p></body></html>\n", false};
// What follows a refused body on the connection cannot be trusted to be a request.
constexpr Refusal kTooLarge{413, "Content Too Large",
                            "<html><body><p>Request too large</p></body></html>\n", true};
constexpr Refusal kBadRequest{400, "Bad Request", "<html><body><p>Bad request</p></body></html>\n",
                              true};
constexpr Refusal kUnavailable{503, "Service Unavailable",
                               "<html><body><p>The service is stopping</p></body></html>\n", true};
constexpr Refusal kUriTooLong{414, "URI Too Long",
                              "<html><body><p>Request line too long</p></body></html>\n", true};
constexpr Refusal kHeadTooLarge{431, "Request Header Fields Too Large",
                                "<html><body><p>Request head too large</p></body></html>\n", true};
constexpr Refusal kVersion{505, "HTTP Version Not Supported",
                           "<html><body><p>HTTP version not supported</p></body></html>\n", true};

const Refusal& RefusalFor(TimeRequestVerdict verdict) {
  switch (verdict) {
    case TimeRequestVerdict::NotFound:
      return kNotFound;
    case TimeRequestVerdict::NotAllowed:
      return kNotAllowed;
    case TimeRequestVerdict::TooLarge:
      return kTooLarge;
    case TimeRequestVerdict::BadRequest:
    case TimeRequestVerdict::Page:
      break;
  }
  return kBadRequest;
}

const Refusal& RefusalFor(int status) {
  switch (status) {
    case 414:
      return kUriTooLong;
    case 431:
      return kHeadTooLarge;
    case 505:
      return kVersion;
    default:
      return kBadRequest;
  }
}

// The head every answer begins with, up to its own fields.
void AppendHeadStart(std::string& out, int status, const char* reason, const std::string& date,
                     bool closing, bool keepAliveNamed) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\nDate: ";
  out += date;
  if (closing) {
    out += "\r\nConnection: close";
  } else if (keepAliveNamed) {
    out += "\r\nConnection: Keep-Alive";
  }
  out += "\r\nContent-Type: text/html; charset=us-ascii\r\nCache-Control: no-store\r\n";
}

void AppendLength(std::string& out, size_t length) {
  out += "Content-Length: ";
  out += std::to_string(length);
  out += "\r\n\r\n";
}

}  // namespace

unsigned ServiceThreads(unsigned threads) {
  // Three in five of the CPUs: at each half second the kernel's own work of carrying a
  // crowd's pages needs the rest, and with more threads the pages wait for it, or a
  // sending thread waits a tick for its CPU (on 15 CPUs, with the clients on the
  // loopback, 9 threads sent a crowd of 19,000 and the steady rate's pages soonest).
  constexpr unsigned kMost = 16;
  if (threads != 0) return threads;
  return std::clamp(std::thread::hardware_concurrency() * 3 / 5, 1u, kMost);
}

unsigned ServiceQueues(unsigned threads) {
  // The same number for each thread: the kernel fills the queues evenly, so a thread
  // with more of them would send more of a crowd's pages than the others.
  const unsigned serving = ServiceThreads(threads);
  return serving * ((kListenQueues + serving - 1) / serving);
}

struct TimeService::Impl {
  Impl(TimeServiceOptions options, const PageClock& clock) : options(options), clock(clock) {}

  class Worker;

  const TimeServiceOptions options;
  const PageClock& clock;
  std::unique_ptr<TlsServerContext> tls;
  bool running = false;
  bool stamped = false;  // the kernel stamps the arrivals on every listening socket's connections
  uint16_t port = 0;
  unsigned pool = 0;                   // set by Start, read by ConnectionLimit
  std::atomic<size_t> held = 0;        // answers held now, on every thread
  std::atomic<bool> draining = false;  // Stop has begun
  // Every thread's work, made before the threads start and dropped after they end, so
  // that a thread whose own pages are out can send another's (see Worker::Help).
  std::vector<Worker*> workers;
  AcceptLoop door{options, [this](int epoll) { return MakeWorker(epoll); }};

  std::unique_ptr<AcceptLoop::Work> MakeWorker(int epoll);
};

// One thread's connections.
class TimeService::Impl::Worker final : public AcceptLoop::Work {
 public:
  Worker(Impl& service, int epoll) : m_service(service), m_epoll(epoll) {}

  // Once the thread has ended.
  ~Worker() override {
    // An answer still held when the service stops is refused rather than dropped.
    while (!m_held.empty()) {
      Connection& connection = *m_held.top().connection;
      m_held.pop();
      --m_service.held;
      Refuse(connection, kUnavailable);
      Drive(connection);
    }
    while (m_first) Close(*m_first, false);
    Reap();
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool Adopt(int fd, const sockaddr* /*address*/, socklen_t /*length*/) override {
    Reap();
    Connection* connection = nullptr;
    try {
      connection = new Connection;
      connection->fd = fd;
      if (m_service.tls) {
        connection->tls = std::make_unique<TlsSession>(*m_service.tls, fd);
        connection->phase = Phase::Handshake;
      }
    } catch (const std::bad_alloc&) {
      delete connection;
      connection = nullptr;
    }
    if (!connection || (connection->tls && !connection->tls->Valid())) {
      delete connection;
      m_service.door.Closed(fd);
      ::close(fd);
      return false;
    }
    Link(*connection);
    connection->active = Steady::now();
    Drive(*connection);
    return true;
  }

  void Stirred(void* pointer, uint32_t /*events*/) override {
    Connection& connection = *static_cast<Connection*>(pointer);
    // A held connection is read again once answered; its events wait till then.
    if (connection.phase == Phase::Held) return;
    Drive(connection);
  }

  long long Serve() override {
    Reap();
    long long wait = -1;
    m_sending = true;
    // A crowd's pages are shared while they go out: the ones another thread sent
    // are this thread's to go on with, and no new share starts before they are.
    // A page sent may bring the connection's next request, held anew: looked at again.
    bool shared = m_burstCount.load(std::memory_order_relaxed) == 0 || FinishBurst();
    while (shared) {
      std::vector<Connection*>& due = m_burstPages;
      due.clear();
      wait = -1;
      while (!m_held.empty()) {
        const Held next = m_held.top();
        const timespec now = m_service.clock.Now();
        const long long ahead = NanosecondsBetween(now, next.due);
        if (ahead > kWakeLeadNs && ahead <= kSecondNs) {
          wait = m_service.clock.SleepFor(std::chrono::nanoseconds(ahead - kWakeLeadNs)).count();
          // The kernel lets an ordinary thread's sleep run late by a thousandth of its
          // length: a long one ends a few milliseconds early, the last few then exact.
          if (wait > kExactSleepNs) wait -= kExactSleepNs;
          break;
        }
        m_held.pop();
        Connection& connection = *next.connection;
        // More than a second ahead only when the clock was set back meanwhile.
        if (ahead > kSecondNs) {
          connection.due = NextHalfSecond(now);
          m_held.push({connection.due, ++m_order, &connection});
          continue;
        }
        --m_service.held;
        due.push_back(&connection);
      }
      if (due.empty()) break;
      shared = SendBurst();
    }
    if (!shared) wait = wait < 0 ? kBurstCheckNs : std::min(wait, kBurstCheckNs);
    for (Connection* connection : m_closeAfterSending) Close(*connection, true);
    m_closeAfterSending.clear();
    m_sending = false;
    if (!m_closing.empty()) CloseDescriptors();
    const auto now = Steady::now();
    if (m_service.options.idleTimeoutSeconds != 0 && now >= m_nextIdleScan) {
      CloseIdle(now);
      m_nextIdleScan = now + kIdleScan;
    }
    // Held connections are never idle: a thread that holds nothing else sleeps on.
    if (m_connections > m_held.size() && m_service.options.idleTimeoutSeconds != 0) {
      const long long scan =
          std::chrono::duration_cast<std::chrono::nanoseconds>(m_nextIdleScan - now).count();
      wait = wait < 0 ? scan : std::min(wait, scan);
    }
    return wait;
  }

 private:
  enum class Phase {
    Handshake,  // TLS: before any request
    Head,       // reading a request's head
    Body,       // reading (and dropping) its body
    Held,       // a whole request for the page, waiting for its half second
    Writing,    // an answer partly sent
    Done,       // closing
  };

  struct Connection {
    int fd = -1;
    std::unique_ptr<TlsSession> tls;
    Phase phase = Phase::Head;
    bool watched = false;  // in the thread's epoll set
    bool ended = false;    // the client's end of the stream came
    std::string in;        // bytes read and not yet taken, from `from`
    size_t from = 0;
    std::optional<timespec> stamp;  // the kernel's stamp of the latest read
    Steady::time_point active;      // the latest byte read or sent

    // The request being read or answered.
    bool begun = false;  // the door has been told its first bytes came
    TimeRequestVerdict verdict = TimeRequestVerdict::Page;
    bool headOnly = false;   // HEAD: the answer has no body
    bool keepAlive = false;  // the client asked for the connection to stay
    bool http10 = false;
    bool last = false;       // the door's bounds make this answer the connection's last
    bool answering = false;  // told the door it is being answered
    bool chunked = false;
    uint64_t bodyLeft = 0;
    ChunkedBody chunks;
    timespec due{};
    timespec received{};

    // The answer being sent (a page's made while it waits).
    std::string out;
    size_t instantAt = std::string::npos;  // where in out the page's sending instant goes
    size_t headLength = 0;                 // of out, a page's head
    time_t composedSecond = 0;             // the second out was made for
    bool composedClosing = false;
    size_t sent = 0;
    bool closeAfter = false;

    Connection* previous = nullptr;
    Connection* next = nullptr;
  };

  struct Held {
    timespec due;
    unsigned long long order;  // of one due instant, the longest held goes first
    Connection* connection;
  };
  struct DueLater {
    bool operator()(const Held& a, const Held& b) const {
      const long long later = NanosecondsBetween(b.due, a.due);
      return later > 0 || (later == 0 && a.order > b.order);
    }
  };

  enum class Got { Bytes, Again, End };

  void Link(Connection& connection) {
    ++m_connections;
    connection.next = m_first;
    if (m_first) m_first->previous = &connection;
    m_first = &connection;
  }

  void Unlink(Connection& connection) {
    --m_connections;
    if (connection.previous) connection.previous->next = connection.next;
    if (connection.next) connection.next->previous = connection.previous;
    if (m_first == &connection) m_first = connection.next;
  }

  // Watches the connection from now on (edge-triggered: every read and write goes on
  // until the socket says again, so nothing is missed between two events).
  bool Watch(Connection& connection) {
    if (connection.watched) return true;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &connection;
    connection.watched = ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, connection.fd, &event) == 0;
    return connection.watched;
  }

  // Moves the connection on as far as its bytes allow.
  void Drive(Connection& connection) {
    for (;;) {
      switch (connection.phase) {
        case Phase::Handshake: {
          const TlsStep step = connection.tls->Handshake();
          if (step == TlsStep::Done) {
            connection.phase = Phase::Head;
            continue;
          }
          if (step == TlsStep::Failed || !Watch(connection)) return Close(connection, false);
          return;
        }
        case Phase::Head:
        case Phase::Body:
          if (!Take(connection)) return;
          continue;
        case Phase::Writing:
          if (!Flush(connection)) return;
          continue;
        case Phase::Held:
        case Phase::Done:
          return;
      }
    }
  }

  // Reads what waits on the connection into its buffer, through the thread's own: a
  // connection keeps only the bytes it was sent.
  Got Read(Connection& connection) {
    ssize_t got;
    if (connection.tls) {
      TlsStep step = TlsStep::Done;
      got = connection.tls->Read(m_scratch, sizeof m_scratch, &step);
      if (got < 0 && (step == TlsStep::WantRead || step == TlsStep::WantWrite)) return Got::Again;
      if (got > 0) connection.stamp = connection.tls->LatestArrival();
    } else if (m_service.stamped) {
      const PeekedArrival arrival =
          ReceiveArrival(connection.fd, m_scratch, sizeof m_scratch, MSG_DONTWAIT);
      got = arrival.bytes;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Got::Again;
      if (got > 0) connection.stamp = arrival.stamp;
    } else {
      got = ::recv(connection.fd, m_scratch, sizeof m_scratch, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Got::Again;
    }
    if (got <= 0) {
      connection.ended = true;
      return Got::End;
    }
    std::string& in = connection.in;
    if (connection.from == in.size()) {
      in.clear();
      connection.from = 0;
    }
    in.append(m_scratch, static_cast<size_t>(got));
    connection.active = Steady::now();
    return Got::Bytes;
  }

  // Takes the request in as far as its bytes have come; false when it waits for more,
  // or has been answered or closed.
  bool Take(Connection& connection) {
    const std::string_view waiting = std::string_view(connection.in).substr(connection.from);
    if (connection.phase == Phase::Head) {
      HttpHead head;
      const HeadResult result =
          ParseHttpHead(waiting, m_service.options.connectionMemoryLimit, &head);
      switch (result.status) {
        case HeadStatus::Incomplete:
          // Told only of a request that waits for more: one that came whole is answered
          // at once.
          if (!waiting.empty() && !connection.begun) {
            connection.begun = true;
            m_service.door.Begun(connection.fd);
          }
          return More(connection);
        case HeadStatus::Dropped:
          Close(connection, false);
          return false;
        case HeadStatus::Refused:
          connection.keepAlive = false;
          Refuse(connection, RefusalFor(result.refusal));
          return true;
        case HeadStatus::Complete:
          break;
      }
      Begin(connection, head);
      connection.from += head.headBytes;
      if (connection.verdict == TimeRequestVerdict::TooLarge ||
          connection.verdict == TimeRequestVerdict::BadRequest) {
        // The body is left unread: its end is in doubt, or it is too long to read.
        Answer(connection);
        return connection.phase == Phase::Writing;
      }
      if (head.expectContinue && (connection.chunked || connection.bodyLeft != 0) &&
          !SendContinue(connection))
        return false;
      connection.phase = Phase::Body;
      return true;
    }
    // The body, read and dropped.
    size_t used = waiting.size();
    bool whole;
    if (connection.chunked) {
      const ChunkedBody::State state = connection.chunks.Feed(waiting, &used);
      if (state == ChunkedBody::State::Malformed) {
        connection.from += used;
        connection.verdict = TimeRequestVerdict::BadRequest;
        Answer(connection);
        return connection.phase == Phase::Writing;
      }
      connection.verdict = JudgeRequestBody(
          connection.verdict,
          static_cast<size_t>(std::min<uint64_t>(connection.chunks.DataBytes(), SIZE_MAX)),
          m_service.options.requestBodyLimit);
      whole = state == ChunkedBody::State::Done;
    } else {
      used = static_cast<size_t>(std::min<uint64_t>(connection.bodyLeft, waiting.size()));
      connection.bodyLeft -= used;
      whole = connection.bodyLeft == 0;
    }
    connection.from += used;
    if (!whole && connection.verdict != TimeRequestVerdict::TooLarge) return More(connection);
    Answer(connection);
    return connection.phase == Phase::Writing;
  }

  // Reads more of the request; false when nothing more has come (or the connection
  // ended, and is closed).
  bool More(Connection& connection) {
    if (connection.ended) {
      Close(connection, false);
      return false;
    }
    switch (Read(connection)) {
      case Got::Bytes:
        return true;
      case Got::Again:
        if (!Watch(connection)) Close(connection, false);
        return false;
      case Got::End:
        break;
    }
    // The end of the stream may close a request the client had sent whole (it is
    // answered then, the connection closed after); anything else is given up.
    if (connection.phase == Phase::Head && connection.from == connection.in.size()) {
      Close(connection, false);
      return false;
    }
    return true;
  }

  void Begin(Connection& connection, const HttpHead& head) {
    connection.verdict = JudgeRequestHead(head.request, m_service.options.requestBodyLimit);
    connection.headOnly = head.request.method == "HEAD";
    connection.keepAlive = head.keepAlive;
    connection.http10 = head.http10;
    connection.chunked = head.body == HttpHead::Body::Chunked;
    connection.bodyLeft = head.body == HttpHead::Body::Length ? head.bodyLength : 0;
    connection.chunks = ChunkedBody();
  }

  bool SendContinue(Connection& connection) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (connection.tls) {
      TlsStep step = TlsStep::Done;
      if (connection.tls->Write(kContinue.data(), kContinue.size(), &step) ==
          static_cast<ssize_t>(kContinue.size()))
        return true;
    } else if (::send(connection.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(kContinue.size())) {
      return true;
    }
    // A fresh connection that cannot take 25 bytes at once is not worth waiting for.
    Close(connection, false);
    return false;
  }

  // The whole request is in: refused at once, or held for its half second.
  void Answer(Connection& connection) {
    connection.answering = true;
    connection.last = m_service.door.Answering(connection.fd);
    if (connection.verdict != TimeRequestVerdict::Page)
      return Refuse(connection, RefusalFor(connection.verdict));
    const timespec now = m_service.clock.Now();
    // The read that completed the request is the latest one; a stamp from a clock
    // ahead of the page's (a test's) is no stamp.
    connection.received = connection.stamp && NanosecondsBetween(*connection.stamp, now) >= 0
                              ? *connection.stamp
                              : now;
    // The wait counts from the last byte of the request, body included.
    connection.due = NextHalfSecond(now);
    connection.phase = Phase::Held;
    ComposePage(connection, connection.due.tv_sec, Closing(connection));
    // While it waits a held connection keeps its answer, not its request.
    if (connection.from == connection.in.size()) {
      connection.in = std::string();
      connection.from = 0;
    }
    m_held.push({connection.due, ++m_order, &connection});
    ++m_service.held;
  }

  // While the service stops, every answer is its connection's last.
  bool Closing(const Connection& connection) const {
    return connection.last || !connection.keepAlive || connection.ended || m_service.draining;
  }

  void Refuse(Connection& connection, const Refusal& refusal) {
    const bool closing = refusal.closes || Closing(connection);
    std::string& out = connection.out;
    out.clear();
    AppendHeadStart(out, refusal.status, refusal.reason,
                    m_writer.HttpDate(m_service.clock.Now().tv_sec), closing,
                    connection.http10 && !closing);
    if (refusal.status == 405) out += "Allow: GET, HEAD\r\n";
    connection.sent = 0;
    const size_t length = std::strlen(refusal.body);
    AppendLength(out, length);
    if (!connection.headOnly) out.append(refusal.body, length);
    Send(connection, closing);
  }

  // A page of a shared burst: free, being sent by its own thread or another, or sent
  // by another and its own thread's to go on with.
  enum PageState : uint8_t { kFree, kOwn, kClaimed, kSentByOther, kFinished };

  // Sends the pages due now (m_burstPages), shared with the other threads: each takes
  // the next page not yet taken, this thread its own first, then, once its own are
  // all taken, another's. A thread that loses its CPU for a tick in the middle of a
  // crowd then holds back one page, not all of its share. TLS pages stay with their
  // own thread, which alone may use their session.
  // True once the burst is done (FinishBurst).
  bool SendBurst() {
    const size_t count = m_burstPages.size();
    {
      std::lock_guard lock(m_burstMutex);
      if (m_burstStatesSize < count) {
        m_burstStates = std::make_unique<std::atomic<uint8_t>[]>(count);
        m_burstStatesSize = count;
      }
      for (size_t i = 0; i < count; ++i)
        m_burstStates[i].store(m_burstPages[i]->tls ? kOwn : kFree, std::memory_order_relaxed);
      m_burstNext = 0;
      m_burstCount.store(count, std::memory_order_release);
    }
    bool first = true;  // the first page of this wake
    for (size_t i = 0; i < count; ++i) {
      uint8_t state = kFree;
      if (!m_burstStates[i].compare_exchange_strong(state, kOwn) && state != kOwn) continue;
      Connection& connection = *m_burstPages[i];
      WaitForDue(connection);
      const bool closing = PreparePage(connection, first);
      first = false;
      Send(connection, closing);
      Drive(connection);
      m_burstStates[i].store(kFinished, std::memory_order_relaxed);
    }
    Help();
    return FinishBurst();
  }

  // No byte of the answer, head included, leaves before its instant (a clock set back
  // meanwhile ends the wait).
  void WaitForDue(const Connection& connection) const {
    const long long ahead = NanosecondsBetween(m_service.clock.Now(), connection.due);
    for (long long left = ahead; left > 0 && left <= kWakeLeadNs;)
      left = NanosecondsBetween(m_service.clock.Now(), connection.due);
  }

  // Sends the pages other threads have not taken yet, each as far as its socket takes
  // it at once; their own threads go on from there.
  void Help() {
    for (Worker* other : m_service.workers) {
      if (other == this) continue;
      size_t index;
      while (Connection* connection = other->Claim(&index)) {
        connection->closeAfter = PreparePage(*connection, false);
        // What the socket does not take now, and its failure, are the own thread's.
        SendPlain(*connection);
        other->m_burstStates[index].store(kSentByOther, std::memory_order_release);
      }
    }
  }

  // A page of this thread's burst that is due and not taken, taken by the calling
  // thread; nullptr when there is none.
  Connection* Claim(size_t* index) {
    std::lock_guard lock(m_burstMutex);
    const size_t count = m_burstCount.load(std::memory_order_acquire);
    for (size_t& i = m_burstNext; i < count; ++i) {
      uint8_t state = kFree;
      if (!m_burstStates[i].compare_exchange_strong(state, kClaimed)) continue;
      Connection* connection = m_burstPages[i];
      if (NanosecondsBetween(m_service.clock.Now(), connection->due) > 0) {
        // Not due yet (the clock was set back): left to its own thread.
        m_burstStates[i].store(kFree, std::memory_order_relaxed);
        return nullptr;
      }
      *index = i++;
      return connection;
    }
    return nullptr;
  }

  // Goes on with the pages other threads sent; true once every page of the burst is
  // done, and the burst no longer shared.
  bool FinishBurst() {
    const size_t count = m_burstCount.load(std::memory_order_relaxed);
    bool done = true;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t state = m_burstStates[i].load(std::memory_order_acquire);
      if (state == kClaimed) done = false;
      if (state != kSentByOther) continue;
      m_burstStates[i].store(kFinished, std::memory_order_relaxed);
      Connection& connection = *m_burstPages[i];
      Send(connection, connection.closeAfter);
      Drive(connection);
    }
    if (!done) return false;
    std::lock_guard lock(m_burstMutex);
    m_burstCount.store(0, std::memory_order_relaxed);
    return true;
  }

  // Head and page for a sending in `second`, all but the sending instant.
  void ComposePage(Connection& connection, time_t second, bool closing) {
    std::string& out = connection.out;
    out.clear();
    connection.sent = 0;
    AppendHeadStart(out, 200, "OK", m_writer.HttpDate(second), closing,
                    connection.http10 && !closing);
    out += "Pragma: no-cache\r\nExpires: 0\r\n";
    out += kReceivedHeader;
    out += ": ";
    out += FormatServiceInstant(connection.received.tv_sec, connection.received.tv_nsec);
    out += "\r\n";
    AppendLength(out, kPageLength);
    connection.headLength = out.size();
    connection.instantAt = connection.headOnly ? std::string::npos : m_writer.Append(out, second);
    connection.composedSecond = second;
    connection.composedClosing = closing;
  }

  // The page, for the instant it is sent. Made while it waits, so that at its half
  // second only the instant is written, read last, right before head and page go out
  // in one write: the instant the page names as its sending is then a few
  // microseconds before it leaves. A thread's first write after a sleep, though, finds
  // the way through the kernel cold and takes some 40 us more to leave: `first`, the
  // head goes ahead on its own, and the page's instant is read after it, as the way is
  // warm. In a crowd too: a client that reads the instants needs them most when it is
  // answered late.
  // Returns whether the answer closes the connection. The connection itself is left
  // held: another thread may be the one to send it.
  bool PreparePage(Connection& connection, bool first) {
    const bool closing = Closing(connection);
    if (first && !connection.tls && connection.instantAt != std::string::npos &&
        connection.composedSecond == m_service.clock.Now().tv_sec &&
        closing == connection.composedClosing) {
      const ssize_t wrote = ::send(connection.fd, connection.out.data(), connection.headLength,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote > 0) connection.sent = static_cast<size_t>(wrote);
    }
    timespec sent = m_service.clock.Now();
    // Sent in another second than the one it was made for (late, or the clock was
    // stepped), or closing after all (the service stops): made again.
    if (sent.tv_sec != connection.composedSecond || closing != connection.composedClosing) {
      if (connection.sent == 0) {
        ComposePage(connection, sent.tv_sec, closing);
      } else if (connection.instantAt != std::string::npos) {
        // The head has gone (the clock stepped meanwhile): the page alone anew.
        connection.out.resize(connection.headLength);
        connection.instantAt = m_writer.Append(connection.out, sent.tv_sec);
      }
      const timespec again = m_service.clock.Now();
      if (again.tv_sec == sent.tv_sec) sent = again;
    }
    if (connection.instantAt != std::string::npos)
      TimePageWriter::WriteInstant(connection.out.data() + connection.instantAt, sent);
    return closing;
  }

  // The answer goes out as the connection is driven on (from connection.sent).
  void Send(Connection& connection, bool closing) {
    connection.closeAfter = closing;
    connection.phase = Phase::Writing;
  }

  // Sends what is left of the answer; false when the socket takes no more for now, or
  // the connection is closed.
  bool Flush(Connection& connection) {
    const size_t before = connection.sent;
    const Sent sent = connection.tls ? SendTls(connection) : SendPlain(connection);
    if (connection.sent != before) connection.active = Steady::now();
    if (sent == Sent::Again) {
      if (!Watch(connection)) Close(connection, false);
      return false;
    }
    if (sent == Sent::Failed) {
      Close(connection, false);
      return false;
    }
    Answered(connection);
    return connection.phase != Phase::Done;
  }

  enum class Sent { All, Again, Failed };

  // Sends what is left of a plain answer as far as the socket takes it now. An answer
  // that closes its connection is held back for the end of the stream, which then goes
  // out in the same segment: the client reads both at once, and a crowd's answers cost
  // the machine one delivery each instead of two.
  static Sent SendPlain(Connection& connection) {
    const std::string& out = connection.out;
    while (connection.sent < out.size()) {
      const ssize_t wrote =
          ::send(connection.fd, out.data() + connection.sent, out.size() - connection.sent,
                 MSG_NOSIGNAL | MSG_DONTWAIT | (connection.closeAfter ? MSG_MORE : 0));
      if (wrote < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Sent::Again
                                                                         : Sent::Failed;
      connection.sent += static_cast<size_t>(wrote);
    }
    if (connection.closeAfter) ::shutdown(connection.fd, SHUT_WR);
    return Sent::All;
  }

  // The same over TLS: the session keeps what it took of the bytes, which are handed
  // again whole until it has taken them all.
  static Sent SendTls(Connection& connection) {
    const std::string& out = connection.out;
    if (connection.sent == out.size()) return Sent::All;
    TlsStep step = TlsStep::Done;
    if (connection.tls->Write(out.data(), out.size(), &step) < 0)
      return step == TlsStep::WantRead || step == TlsStep::WantWrite ? Sent::Again : Sent::Failed;
    connection.sent = out.size();
    return Sent::All;
  }

  // The answer is out: the connection closes, or waits for its next request.
  void Answered(Connection& connection) {
    // A connection that closes is told Closed alone, which ends its answer too.
    if (connection.answering && !connection.closeAfter) {
      connection.answering = false;
      m_service.door.Answered(connection.fd);
    }
    if (connection.closeAfter) {
      if (!m_sending) return Close(connection, true);
      // The pages due now go out first, the closes after them: a crowd's last page
      // then waits for the other pages alone.
      connection.phase = Phase::Done;
      m_closeAfterSending.push_back(&connection);
      return;
    }
    connection.phase = Phase::Head;
    connection.begun = false;
    connection.last = false;
    connection.out.clear();
    connection.out.shrink_to_fit();
  }

  // gently: after an answer. The end of the stream then goes out behind it, and what
  // waits unread (pipelined requests, a refused body) is read and dropped first: a
  // close with unread bytes resets the connection, and a reset can drop the answer at
  // the client before it is read.
  void Close(Connection& connection, bool gently) {
    const int fd = connection.fd;
    if (gently) {
      if (connection.tls) connection.tls->Bye();
      char sink[4096];
      if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        ::shutdown(fd, SHUT_WR);
        for (int i = 0; i < 256 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
      }
    }
    connection.phase = Phase::Done;
    Unlink(connection);
    connection.tls.reset();
    // Freed once nothing on the thread's stack can point at it any longer.
    m_closed.push_back(&connection);
    // The table forgets the descriptor before it is closed, so that it never takes the
    // number for another connection while it is still counted; after a crowd's pages,
    // it is told of them all at once.
    m_closing.push_back(fd);
    if (!m_sending) CloseDescriptors();
  }

  void CloseDescriptors() {
    m_service.door.Closed(m_closing);
    for (const int fd : m_closing) ::close(fd);
    m_closing.clear();
  }

  void Reap() {
    for (Connection* connection : m_closed) delete connection;
    m_closed.clear();
  }

  // Closes the connections silent for longer than their idle time: waiting for a
  // request that does not come, or not reading their answer.
  void CloseIdle(Steady::time_point now) {
    const auto idle = std::chrono::seconds(m_service.options.idleTimeoutSeconds);
    for (Connection* connection = m_first; connection;) {
      Connection* next = connection->next;
      if (connection->phase != Phase::Held && now - connection->active > idle)
        Close(*connection, false);
      connection = next;
    }
  }

  Impl& m_service;
  const int m_epoll;
  std::priority_queue<Held, std::vector<Held>, DueLater> m_held;
  unsigned long long m_order = 0;
  Connection* m_first = nullptr;  // every connection of the thread
  size_t m_connections = 0;
  std::vector<Connection*> m_closed;
  std::vector<int> m_closing;  // descriptors to close, the door to be told first
  TimePageWriter m_writer;
  bool m_sending = false;  // the pages due are going out
  // The pages due now, shared with the other threads (see SendBurst); m_burstCount is
  // 0 when none is shared. Claim takes the mutex; this thread alone writes the pages.
  std::vector<Connection*> m_burstPages;
  std::unique_ptr<std::atomic<uint8_t>[]> m_burstStates;
  size_t m_burstStatesSize = 0;
  std::atomic<size_t> m_burstCount = 0;
  size_t m_burstNext = 0;  // where Claim looks first
  std::mutex m_burstMutex;
  std::vector<Connection*> m_closeAfterSending;
  Steady::time_point m_nextIdleScan = Steady::now();
  char m_scratch[kReadBytes];
};

std::unique_ptr<AcceptLoop::Work> TimeService::Impl::MakeWorker(int epoll) {
  auto worker = std::make_unique<Worker>(*this, epoll);
  workers.push_back(worker.get());
  return worker;
}

TimeService::TimeService(TimeServiceOptions options, const PageClock& clock)
    : m_impl(std::make_unique<Impl>(options, clock)) {}

TimeService::~TimeService() {
  Stop();
}

bool TimeService::Start(UniqueFd listener, std::string* error) {
  std::vector<UniqueFd> listeners;
  if (listener.Valid())
    listeners =
        OpenSiblings(listener.Get(), ServiceQueues(m_impl->options.threads) - 1, kServiceBacklog);
  listeners.insert(listeners.begin(), std::move(listener));
  return Start(std::move(listeners), error);
}

bool TimeService::Start(std::vector<UniqueFd> listeners, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  Impl& impl = *m_impl;
  if (impl.running) return fail("the service is already running");
  if (listeners.empty() || !listeners.front().Valid()) return fail("no listening socket");
  impl.stamped = true;
  for (const UniqueFd& listener : listeners) {
    const int flags = ::fcntl(listener.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
      return fail(std::string("cannot use the listening socket: ") + ErrorText(errno));
    // Its connections inherit it: each read of a request then carries the kernel's
    // stamp of its arrival. Refused (some sandboxes and emulators), the request's
    // instant is the service's own reading, and what a read would carry then is no
    // stamp to go by.
    impl.stamped = AskForStamps(listener.Get(), kArrivalStampFlags) && impl.stamped;
    // Each answer is one write (a TLS handshake's flight a few): none waits for the
    // client's acknowledgement of the one before.
    const int on = 1;
    ::setsockopt(listener.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (impl.options.tls && !impl.tls) {
    impl.tls = TlsServerContext::Create(*impl.options.tls, error);
    if (!impl.tls) return false;
  }
  const uint16_t port = BoundPort(listeners.front().Get());
  const ConnectionPlaces places = PlacesForFileLimit(impl.options.connectionLimit);
  impl.draining = false;
  // Every thread serves the crowd, and a crowd at real-time priority would starve every
  // ordinary program on their CPUs; each answer names the instant it was sent, so a
  // client needs no punctual sender to read it.
  LeaveRealtimeScheduling();
  std::string why = "cannot start the HTTP service";
  impl.workers.clear();
  if (!impl.door.Start(std::move(listeners), places, ServiceThreads(impl.options.threads), &why)) {
    impl.workers.clear();
    return fail(why);
  }
  impl.running = true;
  impl.port = port;
  impl.pool = places.pool;
  return true;
}

void TimeService::Stop() {
  Impl& impl = *m_impl;
  if (!impl.running) return;
  // A held answer is less than a second away: it is given, and its connection closed
  // after it; a connection still sending its request is closed at once.
  impl.draining = true;
  impl.door.StopAccepting();
  const size_t held = impl.held;
  const unsigned partial = impl.door.CloseWaiting();
  const unsigned unanswered = impl.door.AwaitAnswers(kStopGrace);
  impl.door.Stop();
  impl.workers.clear();
  if (impl.options.logErrors && held + partial + unanswered != 0) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "stopping: answered %zu requests held for their half second, closed %u "
                  "connections in the middle of a request%s",
                  held - std::min<size_t>(held, unanswered), partial,
                  unanswered ? ", gave up on the answers not done in time" : "");
    LogLine(LogPriority::Notice, line);
  }
  impl.running = false;
  impl.port = 0;
  impl.pool = 0;
}

uint16_t TimeService::Port() const {
  return m_impl->port;
}

unsigned TimeService::ConnectionLimit() const {
  return m_impl->running ? m_impl->pool : 0;
}

unsigned TimeService::OpenConnections() const {
  return m_impl->running ? m_impl->door.Open() : 0;
}

TimeServiceCounts TimeService::Counts() const {
  return m_impl->door.Counts();
}

size_t TimeService::HeldAnswers() const {
  return m_impl->running ? m_impl->held.load() : 0;
}
