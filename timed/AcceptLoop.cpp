// SPDX-License-Identifier: MIT
// Connections are accepted here, not by the library, so that the service decides who
// gets a place: a limit per client address, a deadline for each request, and, when
// every place is taken, the connection that has waited longest for an incomplete
// request gives way to the newcomer. A client that drips its request a byte at a
// time thus holds a place for a few seconds at most, and never keeps out a client
// whose request is whole.
#include "timed/AcceptLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

unsigned AcceptThreads() {
  // Beyond a few, they mostly contend for the queues and the table's lock.
  constexpr unsigned kMost = 4;
  return std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMost);
}

AcceptLoop::AcceptLoop(const TimeServiceOptions& options, HandOver handOver)
    : m_options(options), m_handOver(std::move(handOver)) {}

AcceptLoop::~AcceptLoop() {
  Stop();
}

bool AcceptLoop::Start(std::vector<UniqueFd> listeners, const ConnectionPlaces& places,
                       unsigned threads, std::string* error) {
  m_wakeFd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  bool ready = m_wakeFd.Valid();
  m_acceptors.clear();
  for (unsigned i = 0; ready && i < std::max(1u, threads); ++i) {
    m_acceptors.push_back(std::make_unique<Acceptor>());
    ready = m_acceptors.back()->headers.Start();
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
      for (const auto& acceptor : m_acceptors) acceptor->listeners.push_back(m_listeners[i].Get());
    }
  }
  m_stopping = false;
  for (size_t i = 0; i < m_acceptors.size(); ++i) {
    Acceptor& acceptor = *m_acceptors[i];
    acceptor.thread = std::thread([this, &acceptor, i] {
      NameThread("timed-accept");
      Loop(acceptor, i == 0);
    });
  }
  return true;
}

void AcceptLoop::Stop() {
  m_stopping = true;
  if (m_wakeFd.Valid()) Wake();
  for (const auto& acceptor : m_acceptors)
    if (acceptor->thread.joinable()) acceptor->thread.join();
  m_listeners.clear();
  // A balancer's connection whose header is still to come has asked for nothing yet.
  for (const auto& acceptor : m_acceptors)
    for (const int fd : acceptor->headers.TakeAll()) Close(fd);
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
  bool wasFull;
  {
    std::lock_guard lock(m_mutex);
    wasFull = m_table.Open() >= m_places.openLimit;
    m_table.Closed(fd);
    if (m_table.AnswersUnderway() == 0) m_answered.notify_all();
  }
  // The loop stops accepting while every descriptor is spoken for.
  if (wasFull) Wake();
}

void AcceptLoop::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(m_wakeFd.Get(), &one, sizeof one);
}

// Every thread waits on the listening socket; a burst wakes them all, and each takes
// what it can until the queue is empty. The first also writes the reports.
void AcceptLoop::Loop(Acceptor& acceptor, bool reporting) {
  const auto deadline = std::chrono::seconds(m_options.requestDeadlineSeconds);
  const auto reportEvery = std::chrono::seconds(std::max(1u, m_options.reportSeconds));
  auto nextReport = Clock::now() + reportEvery;
  auto nextCut = Clock::time_point::max();
  auto resumeAccepting = Clock::time_point::min();
  std::vector<pollfd> ready;
  while (!m_stopping) {
    auto now = Clock::now();
    bool room;
    {
      std::lock_guard lock(m_mutex);
      room = m_table.Open() < m_places.openLimit;
    }
    const bool accepting = room && now >= resumeAccepting;
    auto wakeAt = nextReport;
    if (nextCut != Clock::time_point::max()) wakeAt = std::min(wakeAt, nextCut + deadline);
    if (!accepting && room) wakeAt = std::min(wakeAt, resumeAccepting);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    ready.resize(2);
    ready[0] = {m_wakeFd.Get(), POLLIN, 0};
    ready[1] = {acceptor.headers.Fd(), POLLIN, 0};
    for (const int listener : acceptor.listeners)
      ready.push_back({listener, static_cast<short>(accepting ? POLLIN : 0), 0});
    ::poll(ready.data(), ready.size(), static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
    // Left unread once stopping, so that it wakes every thread.
    if (m_stopping) break;
    if (ready[0].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] const ssize_t ignored = ::read(m_wakeFd.Get(), &count, sizeof count);
    }
    if (ready[1].revents & POLLIN) SettleHeaders(acceptor);
    for (size_t i = 2; i < ready.size(); ++i) {
      if ((ready[i].revents & POLLIN) && !AcceptWaiting(acceptor, ready[i].fd)) {
        resumeAccepting = Clock::now() + std::chrono::milliseconds(100);
        break;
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
      if (reporting) Report();
      nextReport = now + reportEvery;
    }
  }
}

// Accepts what waits in the queue, a batch at a time. False when out of descriptors.
bool AcceptLoop::AcceptWaiting(Acceptor& acceptor, int listener) {
  for (int i = 0; i < 512; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::lock_guard lock(m_mutex);
        ++m_counts.noDescriptor;
        return false;
      }
      return true;  // EAGAIN: the queue is empty
    }
    // A balancer's connection counts against its client's address once its header
    // has named the client.
    const AddressKey key = KeyOf(address);
    const bool fromBalancer = FromBalancer(key);
    ConnectionTable::Admission admission;
    {
      std::lock_guard lock(m_mutex);
      admission = m_table.Admit(fd, fromBalancer ? std::nullopt : std::optional(key), Clock::now(),
                                &m_counts.gaveWay);
      if (admission == ConnectionTable::Admission::OverAddressLimit) ++m_counts.overAddressLimit;
      if (admission == ConnectionTable::Admission::PoolFull) ++m_counts.poolFull;
    }
    if (admission != ConnectionTable::Admission::Admitted) {
      ::close(fd);
      continue;
    }
    if (fromBalancer) {
      if (!acceptor.headers.Add(fd, address, length)) Close(fd);
      continue;
    }
    const bool taken = m_handOver(fd, reinterpret_cast<sockaddr*>(&address), length, 0);
    std::lock_guard lock(m_mutex);
    if (!taken) m_table.Closed(fd);
    if (m_table.Open() >= m_places.openLimit) return true;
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
        if (!m_handOver(settled.fd, reinterpret_cast<const sockaddr*>(&client), length,
                        header.length)) {
          std::lock_guard lock(m_mutex);
          m_table.Closed(settled.fd);
        }
        continue;
      }
    } else if (settled.kind == Kind::Malformed) {
      std::lock_guard lock(m_mutex);
      ++m_counts.badProxyHeader;
    }
    Close(settled.fd);
  }
}

// The library speaks once per troubled connection; under attack that would be
// thousands of lines a second. A few are written, the rest summed up.
void AcceptLoop::LibraryMessage(const char* text) {
  {
    std::lock_guard lock(m_mutex);
    if (m_libraryLines >= kLibraryLinesPerReport) {
      ++m_librarySuppressed;
      return;
    }
    ++m_libraryLines;
  }
  if (m_options.logErrors) LogLine(LogPriority::Warning, text);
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
  unsigned long long noDescriptor, suppressed;
  {
    std::lock_guard lock(m_mutex);
    now = m_counts.Service();
    noDescriptor = m_counts.noDescriptor;
    suppressed = m_librarySuppressed;
    m_libraryLines = 0;
    m_librarySuppressed = 0;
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
      refusedAddress + refusedFull + gaveWay + pastDeadline + starved + suppressed + badHeader == 0)
    return;
  char line[480];
  std::snprintf(line, sizeof line,
                "in the last %u s: refused %llu connections over the per-address limit of %u "
                "and %llu with every place answering; closed %llu incomplete requests to make "
                "room and %llu past their %u s deadline; closed %llu balancer connections "
                "with a malformed PROXY header; out of descriptors %llu times; "
                "%llu library messages not shown",
                std::max(1u, m_options.reportSeconds), refusedAddress, m_options.perAddressLimit,
                refusedFull, gaveWay, pastDeadline, m_options.requestDeadlineSeconds, badHeader,
                starved, suppressed);
  LogLine(LogPriority::Warning, line);
}
