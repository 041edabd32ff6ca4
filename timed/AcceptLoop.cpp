// SPDX-License-Identifier: MIT
// Connections are accepted here, not by the library, so that the service decides who
// gets a place: a limit per client address, a deadline for each request, and, when
// every place is taken, the connection that has waited longest for an incomplete
// request gives way to the newcomer. A client that drips its request a byte at a
// time thus holds a place for a few seconds at most, and never keeps out a client
// whose request is whole.
#include "timed/AcceptLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/ErrorText.h"
#include "timed/Log.h"
#include "timed/Scheduling.h"

namespace {

using Clock = ConnectionTable::Clock;

// Descriptors left to everything but client connections: standard streams, the
// listening socket, the library's poll and wake-up descriptors for each thread.
constexpr unsigned kReservedDescriptors = 64;
constexpr unsigned long kMostDescriptors = 1ul << 20;  // the kernel's default nr_open

// The door's own entries in a thread's epoll set; a connection's carry its pointer.
constexpr uint64_t kWakeEntry = 1;
constexpr uint64_t kHeadersEntry = 2;
constexpr uint64_t kStopEntry = 3;
constexpr uint64_t kFirstListenerEntry = 16;  // then one for each listener of the thread
constexpr uint64_t kDoorEntries = 4096;
constexpr int kEventsPerWake = 256;

// Waits for events at most waitNs (negative: for ever), to the nanosecond where the
// kernel can (epoll_pwait2, Linux 5.11). Where it cannot (older kernels, qemu's user
// mode), to the millisecond, rounded down: what is left of the wait then is polled for,
// a millisecond at most.
int WaitForEvents(int epoll, epoll_event* events, int most, long long waitNs) {
  static std::atomic<bool> nanoseconds = true;
  if (nanoseconds.load(std::memory_order_relaxed)) {
    const timespec wait{static_cast<time_t>(waitNs / 1'000'000'000),
                        static_cast<long>(waitNs % 1'000'000'000)};
    const int ready = ::epoll_pwait2(epoll, events, most, waitNs < 0 ? nullptr : &wait, nullptr);
    if (ready >= 0 || errno != ENOSYS) return ready;
    nanoseconds.store(false, std::memory_order_relaxed);
  }
  const long long ms = waitNs < 0 ? -1 : std::min<long long>(waitNs / 1'000'000, 1 << 30);
  return ::epoll_wait(epoll, events, most, static_cast<int>(ms));
}

}  // namespace

ConnectionPlaces PlacesForFileLimit(unsigned connectionLimit) {
  // The pool is what the file limit leaves room for; a few places beyond it hold
  // connections that were cut off and are still being closed.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // The table has a place for every descriptor: a limit past the kernel's usual ceiling
  // (a container's "infinity") would make it larger than memory.
  const unsigned long limit = std::min<rlim_t>(files.rlim_cur, kMostDescriptors);
  const unsigned long usable =
      limit > 2ul * kReservedDescriptors ? limit - kReservedDescriptors : 64;
  const unsigned closing = static_cast<unsigned>(std::max(16ul, usable / 64));
  ConnectionPlaces places;
  places.pool = static_cast<unsigned>(usable > closing ? usable - closing : usable / 2);
  if (connectionLimit != 0) places.pool = std::min(places.pool, connectionLimit);
  places.openLimit = places.pool + closing;
  places.descriptors = std::max<unsigned long>(limit, 1024);
  return places;
}

AcceptLoop::AcceptLoop(const TimeServiceOptions& options, MakeWork makeWork)
    : m_options(options), m_makeWork(std::move(makeWork)) {}

AcceptLoop::~AcceptLoop() {
  Stop();
}

bool AcceptLoop::Start(std::vector<UniqueFd> listeners, const ConnectionPlaces& places,
                       unsigned threads, std::string* error) {
  m_wakeFd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  m_stopFd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  bool ready = m_wakeFd.Valid() && m_stopFd.Valid();
  m_acceptors.clear();
  for (unsigned i = 0; ready && i < std::max(1u, threads); ++i) {
    m_acceptors.push_back(std::make_unique<Acceptor>());
    Acceptor& acceptor = *m_acceptors.back();
    acceptor.epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    ready = acceptor.epoll.Valid() && acceptor.headers.Start();
    for (const auto& [fd, entry] :
         {std::pair{m_wakeFd.Get(), kWakeEntry}, std::pair{m_stopFd.Get(), kStopEntry},
          std::pair{acceptor.headers.Fd(), kHeadersEntry}}) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = entry;
      ready = ready && ::epoll_ctl(acceptor.epoll.Get(), EPOLL_CTL_ADD, fd, &event) == 0;
    }
    if (ready) acceptor.work = m_makeWork(acceptor.epoll.Get());
    ready = ready && acceptor.work;
  }
  if (!ready) {
    if (error) *error = std::string("cannot start: ") + ErrorText(errno);
    m_acceptors.clear();
    return false;
  }
  m_places = places;
  {
    std::lock_guard lock(m_mutex);
    m_table.Reset(places.descriptors, places.pool, m_options.perAddressLimit);
    m_table.SetLifeBounds(
        m_options.requestsPerConnection,
        m_options.connectionLifetimeSeconds
            ? Clock::duration(std::chrono::seconds(m_options.connectionLifetimeSeconds))
            : Clock::duration::max());
  }
  m_listeners = std::move(listeners);
  for (size_t i = 0; i < m_listeners.size(); ++i) {
    if (m_listeners.size() >= m_acceptors.size()) {
      m_acceptors[i % m_acceptors.size()]->listeners.push_back(m_listeners[i].Get());
    } else {
      for (const auto& acceptor : m_acceptors) {
        acceptor->listeners.push_back(m_listeners[i].Get());
        acceptor->shared = true;
      }
    }
  }
  m_stopping = false;
  m_accepting = true;
  for (size_t i = 0; i < m_acceptors.size(); ++i) {
    Acceptor& acceptor = *m_acceptors[i];
    acceptor.thread = std::thread([this, &acceptor, i] {
      NameThread("timed-serve");
      // The kernel's default slack of 50 us on an ordinary thread's sleep would make it
      // late for the half seconds its work asks to be woken for.
      prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      Loop(acceptor, i == 0);
    });
  }
  return true;
}

void AcceptLoop::StopAccepting() {
  m_accepting = false;
  if (m_wakeFd.Valid()) Wake();
}

void AcceptLoop::Stop() {
  m_accepting = false;
  m_stopping = true;
  // Never read: it wakes every thread, whatever it was doing when it came.
  if (m_stopFd.Valid()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(m_stopFd.Get(), &one, sizeof one);
  }
  for (const auto& acceptor : m_acceptors)
    if (acceptor->thread.joinable()) acceptor->thread.join();
  // A balancer's connection whose header is still to come has asked for nothing yet.
  for (const auto& acceptor : m_acceptors) {
    for (const int fd : acceptor->headers.TakeAll()) Close(fd);
    acceptor->work.reset();  // closes what it still serves
  }
  m_listeners.clear();
  m_acceptors.clear();
}

// The table forgets the descriptor before it is closed, so that it never takes the
// number for another connection while it is still counted.
void AcceptLoop::Close(int fd) {
  {
    std::lock_guard lock(m_mutex);
    m_table.Closed(fd);
  }
  ::close(fd);
}

unsigned AcceptLoop::CloseWaiting() {
  std::lock_guard lock(m_mutex);
  return m_table.CutEveryWaiting();
}

unsigned AcceptLoop::AwaitAnswers(std::chrono::milliseconds most) {
  std::unique_lock lock(m_mutex);
  m_answered.wait_for(lock, most, [this] { return m_table.AnswersUnderway() == 0; });
  return m_table.AnswersUnderway();
}

void AcceptLoop::Begun(int fd) {
  std::lock_guard lock(m_mutex);
  m_table.Begun(fd);
}

bool AcceptLoop::Answering(int fd) {
  std::lock_guard lock(m_mutex);
  return m_table.Answering(fd, Clock::now());
}

void AcceptLoop::Answered(int fd) {
  std::lock_guard lock(m_mutex);
  m_table.Answered(fd, Clock::now());
  if (m_table.AnswersUnderway() == 0) m_answered.notify_all();
}

void AcceptLoop::Closed(int fd) {
  Closed(std::span(&fd, 1));
}

void AcceptLoop::Closed(std::span<const int> fds) {
  bool wasFull;
  {
    std::lock_guard lock(m_mutex);
    wasFull = m_table.Open() >= m_places.openLimit;
    for (const int fd : fds) m_table.Closed(fd);
    if (m_table.AnswersUnderway() == 0) m_answered.notify_all();
  }
  // The loop stops accepting while every descriptor is spoken for.
  if (wasFull) Wake();
}

void AcceptLoop::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(m_wakeFd.Get(), &one, sizeof one);
}

// Every thread waits on its listening sockets and its connections in one epoll set; a
// burst wakes the threads whose queues it fills (or, on one shared queue, one of them at
// a time), and each takes what it can until its queue is empty. The first also writes
// the reports.
void AcceptLoop::Loop(Acceptor& acceptor, bool reporting) {
  const auto deadline = std::chrono::seconds(m_options.requestDeadlineSeconds);
  const auto reportEvery = std::chrono::seconds(std::max(1u, m_options.reportSeconds));
  // Only the reporting thread wakes for the reports: an idle thread sleeps until it is
  // needed.
  auto nextReport = reporting ? Clock::now() + reportEvery : Clock::time_point::max();
  auto nextCut = Clock::time_point::max();
  auto resumeAccepting = Clock::time_point::min();
  epoll_event events[kEventsPerWake];
  while (!m_stopping) {
    const long long workWait = acceptor.work->Serve();
    auto now = Clock::now();
    bool room;
    {
      std::lock_guard lock(m_mutex);
      room = m_table.Open() < m_places.openLimit;
    }
    Listen(acceptor, m_accepting && room && now >= resumeAccepting);
    auto wakeAt = nextReport;
    if (nextCut != Clock::time_point::max()) wakeAt = std::min(wakeAt, nextCut + deadline);
    if (m_accepting && room && now < resumeAccepting) wakeAt = std::min(wakeAt, resumeAccepting);
    // A place that comes free on another thread wakes one thread at most: the others
    // look again soon.
    if (m_accepting && !room) wakeAt = std::min(wakeAt, now + std::chrono::milliseconds(10));
    long long waitNs = -1;  // until an event
    if (wakeAt != Clock::time_point::max())
      waitNs = std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt - now).count());
    if (workWait >= 0) waitNs = waitNs < 0 ? workWait : std::min(waitNs, workWait);
    const int ready = WaitForEvents(acceptor.epoll.Get(), events, kEventsPerWake, waitNs);
    if (m_stopping) break;
    for (int i = 0; i < ready; ++i) {
      const uint64_t entry = events[i].data.u64;
      if (entry >= kDoorEntries) {
        acceptor.work->Stirred(events[i].data.ptr, events[i].events);
      } else if (entry == kWakeEntry) {
        uint64_t count;
        [[maybe_unused]] const ssize_t ignored = ::read(m_wakeFd.Get(), &count, sizeof count);
      } else if (entry == kHeadersEntry) {
        SettleHeaders(acceptor);
      } else if (acceptor.listening && m_accepting) {
        const int listener = acceptor.listeners[entry - kFirstListenerEntry];
        if (!AcceptWaiting(acceptor, listener)) {
          resumeAccepting = Clock::now() + std::chrono::milliseconds(100);
          Listen(acceptor, false);
        }
      }
    }
    now = Clock::now();
    {
      std::lock_guard lock(m_mutex);
      if (m_options.requestDeadlineSeconds) {
        m_counts.pastDeadline += m_table.CutWaitingSince(now - deadline, &nextCut);
      } else {
        nextCut = Clock::time_point::max();
      }
    }
    if (now >= nextReport) {
      Report();
      nextReport = now + reportEvery;
    }
  }
}

// A queue shared with other threads wakes one of them for each connection, not all.
void AcceptLoop::Listen(Acceptor& acceptor, bool on) {
  if (acceptor.listening == on) return;
  acceptor.listening = on;
  for (size_t i = 0; i < acceptor.listeners.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN | (acceptor.shared ? EPOLLEXCLUSIVE : 0u);
    event.data.u64 = kFirstListenerEntry + i;
    ::epoll_ctl(acceptor.epoll.Get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, acceptor.listeners[i],
                &event);
  }
}

// Accepts what waits in the queue, a batch at a time, each batch let in under one
// taking of the table's lock. False when out of descriptors.
bool AcceptLoop::AcceptWaiting(Acceptor& acceptor, int listener) {
  constexpr unsigned kBatch = 32;
  struct Accepted {
    int fd;
    sockaddr_storage address;
    socklen_t length;
    bool fromBalancer;
    ConnectionTable::Admission admission;
  };
  Accepted batch[kBatch];
  for (int round = 0; round < 16; ++round) {
    unsigned room;
    {
      std::lock_guard lock(m_mutex);
      room = m_places.openLimit > m_table.Open() ? m_places.openLimit - m_table.Open() : 0;
    }
    unsigned count = 0;
    bool empty = false, starved = false;
    while (count < std::min(kBatch, room)) {
      Accepted& one = batch[count];
      one.length = sizeof one.address;
      one.fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&one.address), &one.length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (one.fd >= 0) {
        ++count;
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      starved = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
      empty = true;  // EAGAIN: the queue is empty
      break;
    }
    {
      std::lock_guard lock(m_mutex);
      if (starved) ++m_counts.noDescriptor;
      const auto now = Clock::now();
      for (unsigned i = 0; i < count; ++i) {
        Accepted& one = batch[i];
        // A balancer's connection counts against its client's address once its header
        // has named the client.
        const AddressKey key = KeyOf(one.address);
        one.fromBalancer = FromBalancer(key);
        one.admission = m_table.Admit(one.fd, one.fromBalancer ? std::nullopt : std::optional(key),
                                      now, &m_counts.gaveWay);
        if (one.admission == ConnectionTable::Admission::OverAddressLimit)
          ++m_counts.overAddressLimit;
        if (one.admission == ConnectionTable::Admission::PoolFull) ++m_counts.poolFull;
      }
    }
    for (unsigned i = 0; i < count; ++i) {
      Accepted& one = batch[i];
      if (one.admission != ConnectionTable::Admission::Admitted) {
        ::close(one.fd);
      } else if (one.fromBalancer) {
        if (!acceptor.headers.Add(one.fd, one.address, one.length)) Close(one.fd);
      } else {
        acceptor.work->Adopt(one.fd, reinterpret_cast<sockaddr*>(&one.address), one.length);
      }
    }
    if (starved) return false;
    if (empty || count < kBatch) return true;
  }
  return true;
}

bool AcceptLoop::FromBalancer(const AddressKey& address) const {
  return std::any_of(m_options.proxyProtocolFrom.begin(), m_options.proxyProtocolFrom.end(),
                     [&](const AddressRange& range) { return InRange(range, address); });
}

// Hands on the balancers' connections whose header is whole, as from the client it
// names (LOCAL, the balancer's own health check, as from the balancer), and closes
// those whose header is malformed or will never be whole.
void AcceptLoop::SettleHeaders(Acceptor& acceptor) {
  using Kind = PendingHeaders::Settled::Kind;
  for (const PendingHeaders::Settled& settled : acceptor.headers.Settle()) {
    if (settled.kind == Kind::Ready) {
      const ProxyHeader& header = settled.header;
      const sockaddr_storage& client = header.local ? settled.peer : header.source;
      const socklen_t length = header.local ? settled.peerLength : header.sourceLength;
      ConnectionTable::Admission admission;
      {
        std::lock_guard lock(m_mutex);
        admission = m_table.Named(settled.fd, KeyOf(client));
        if (admission == ConnectionTable::Admission::OverAddressLimit) ++m_counts.overAddressLimit;
      }
      if (admission == ConnectionTable::Admission::Admitted) {
        acceptor.work->Adopt(settled.fd, reinterpret_cast<const sockaddr*>(&client), length);
        continue;
      }
    } else if (settled.kind == Kind::Malformed) {
      std::lock_guard lock(m_mutex);
      ++m_counts.badProxyHeader;
    }
    Close(settled.fd);
  }
}

TimeServiceCounts AcceptLoop::Counts() const {
  std::lock_guard lock(m_mutex);
  return m_counts.Service();
}

unsigned AcceptLoop::Open() const {
  std::lock_guard lock(m_mutex);
  return m_table.Open();
}

void AcceptLoop::Report() {
  TimeServiceCounts now;
  unsigned long long noDescriptor;
  {
    std::lock_guard lock(m_mutex);
    now = m_counts.Service();
    noDescriptor = m_counts.noDescriptor;
  }
  const TimeServiceCounts& before = m_reported;
  const unsigned long long refusedAddress = now.overAddressLimit - before.overAddressLimit;
  const unsigned long long refusedFull = now.poolFull - before.poolFull;
  const unsigned long long gaveWay = now.gaveWay - before.gaveWay;
  const unsigned long long pastDeadline = now.pastDeadline - before.pastDeadline;
  const unsigned long long starved = noDescriptor - m_reportedNoDescriptor;
  const unsigned long long badHeader = now.badProxyHeader - before.badProxyHeader;
  m_reported = now;
  m_reportedNoDescriptor = noDescriptor;
  if (!m_options.logErrors ||
      refusedAddress + refusedFull + gaveWay + pastDeadline + starved + badHeader == 0)
    return;
  char line[480];
  std::snprintf(line, sizeof line,
                "in the last %u s: refused %llu connections over the per-address limit of %u "
                "and %llu with every place answering; closed %llu incomplete requests to make "
                "room and %llu past their %u s deadline; closed %llu balancer connections "
                "with a malformed PROXY header; out of descriptors %llu times",
                std::max(1u, m_options.reportSeconds), refusedAddress, m_options.perAddressLimit,
                refusedFull, gaveWay, pastDeadline, m_options.requestDeadlineSeconds, badHeader,
                starved);
  LogLine(LogPriority::Warning, line);
}
