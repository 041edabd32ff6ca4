// The time page service on libmicrohttpd. A request for the page is held (its
// connection suspended, so the event loop goes on serving everybody else) until the
// next half second; a timer thread resumes the held connections when they fall due,
// and the answer is stamped from the clock as it goes out.
//
// Connections are accepted here, not by the library, so that the service decides who
// gets a place: a limit per client address, a deadline for each request, and, when
// every place is taken, the connection that has waited longest for an incomplete
// request gives way to the newcomer. A client that drips its request a byte at a
// time thus holds a place for a few seconds at most, and never keeps out a client
// whose request is whole.
#include "timed/TimeService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "timed/Log.h"
#include "timed/TimePage.h"
#include "timed/TimeRequest.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr long long kSecondNs = 1'000'000'000;
// The timer sleeps until this long before a due instant and spins the rest...
constexpr long long kSpin = 2'000'000;
// ...up to this long before it, when it lets the due connections go: enough for a
// resumed connection to reach its handler and the page's writer on an idle machine.
constexpr long long kReleaseLead = 200'000;
// A page writer that runs at most this long before a half second waits for it.
constexpr long long kMostEarly = 1'000'000;
// An answer this long after its instant is in a crowd (see QueueSharedPage).
constexpr long long kOwnPageWithin = 2'000'000;
// Every page has this length (its fields have fixed widths).
const size_t kPageLength = TimePage(0).size();
// Descriptors left to everything but client connections: standard streams, the
// listening socket, the library's poll and wake-up descriptors for each thread.
constexpr unsigned kReservedDescriptors = 64;
constexpr unsigned long kMostDescriptors = 1ul << 20;  // the kernel's default nr_open
// Longer than any request line the library takes in (it is bounded by the memory of a
// connection).
constexpr uintptr_t kLongestLine = 1 << 20;

timespec RealNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// One request, from its first line to its answer.
struct Request {
  std::string target;  // as sent, for the path rule (the library hands over a decoded copy)
  const char* lineTarget = nullptr;  // where the library's copy of it began; never read
  bool judged = false;
  TimeRequestVerdict verdict = TimeRequestVerdict::Page;
  bool complete = false;  // the whole request is in, and due is set
  timespec due{};         // when the answer goes out
  // Set by the timer as it lets the connection go, a little ahead of due.
  std::atomic<bool> released = false;
  size_t bodyBytes = 0;
};

struct Held {
  timespec due;
  unsigned long long order;  // when it was held: of one due instant, the longest held goes first
  MHD_Connection* connection;
  struct Request* request;
};

struct DueLater {
  bool operator()(const Held& a, const Held& b) const {
    const long long later = NanosecondsBetween(b.due, a.due);
    return later > 0 || (later == 0 && a.order > b.order);
  }
};

// A client address, IPv4 in its IPv6-mapped form, so one client counts once.
struct AddressKey {
  std::array<unsigned char, 16> bytes{};
  bool operator==(const AddressKey&) const = default;
};

struct AddressHash {
  size_t operator()(const AddressKey& key) const {
    uint64_t a, b;
    std::memcpy(&a, key.bytes.data(), 8);
    std::memcpy(&b, key.bytes.data() + 8, 8);
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};

AddressKey KeyOf(const sockaddr_storage& address) {
  AddressKey key;
  if (address.ss_family == AF_INET6) {
    std::memcpy(key.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  } else if (address.ss_family == AF_INET) {
    key.bytes[10] = key.bytes[11] = 0xff;
    std::memcpy(key.bytes.data() + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  }
  return key;
}

// The client connections, indexed by descriptor (unique while the connection lives:
// the library closes it only after telling us). Not thread-safe: the service guards it.
class ConnectionTable {
 public:
  enum class Admission { Admitted, OverAddressLimit, PoolFull };

  void Reset(size_t descriptors, unsigned pool, unsigned perAddress) {
    m_slots.assign(descriptors, Slot{});
    m_pool = pool;
    m_perAddress = perAddress;
  }

  unsigned Open() const { return m_open; }

  // Takes fd in, making room by cutting off the oldest waiting connection when the
  // pool is full. *gaveWay counts the connections cut.
  Admission Admit(int fd, const AddressKey& address, SteadyClock::time_point now,
                  unsigned long long* gaveWay) {
    if (fd < 0 || static_cast<size_t>(fd) >= m_slots.size()) return Admission::PoolFull;
    // The library closed this descriptor without a word (it does so when it cannot
    // set a connection up): forget the old connection before the new one.
    if (m_slots[fd].inUse) Closed(fd);
    unsigned& fromAddress = m_addresses[address];
    if (m_perAddress != 0 && fromAddress >= m_perAddress) return Admission::OverAddressLimit;
    if (m_held >= m_pool) {
      if (m_first < 0) {
        if (fromAddress == 0) m_addresses.erase(address);
        return Admission::PoolFull;
      }
      Cut(m_first);
      ++*gaveWay;
    }
    Slot& slot = m_slots[fd];
    slot = Slot{};
    slot.inUse = true;
    slot.address = address;
    ++fromAddress;
    ++m_held;
    ++m_open;
    Wait(fd, now);
    return Admission::Admitted;
  }

  // A whole request is being answered: it may not be cut off.
  void Answering(int fd) {
    Slot* slot = Live(fd);
    if (!slot || slot->answering) return;
    Unlink(fd);
    slot->answering = true;
  }

  // The answer is done; the connection waits for its next request from now.
  void Answered(int fd, SteadyClock::time_point now) {
    Slot* slot = Live(fd);
    if (!slot || !slot->answering) return;
    slot->answering = false;
    Wait(fd, now);
  }

  // The library closed fd (or never took it).
  void Closed(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= m_slots.size() || !m_slots[fd].inUse) return;
    Slot& slot = m_slots[fd];
    Unlink(fd);
    if (!slot.cut) --m_held;
    --m_open;
    const auto from = m_addresses.find(slot.address);
    if (from != m_addresses.end() && --from->second == 0) m_addresses.erase(from);
    slot = Slot{};
  }

  // Cuts off every connection ready for a request since before cutoff; returns how
  // many, and sets *next to when the next one falls due (max when none waits).
  unsigned CutWaitingSince(SteadyClock::time_point cutoff, SteadyClock::time_point* next) {
    unsigned cut = 0;
    while (m_first >= 0 && m_slots[m_first].since <= cutoff) {
      Cut(m_first);
      ++cut;
    }
    *next = m_first >= 0 ? m_slots[m_first].since : SteadyClock::time_point::max();
    return cut;
  }

 private:
  struct Slot {
    bool inUse = false;
    bool answering = false;
    bool cut = false;               // shut down here; the library has yet to close it
    SteadyClock::time_point since;  // ready for the request it waits for since then
    AddressKey address;
    int previous = -1, next = -1;  // the waiting list, longest waiting first
    bool waiting = false;
  };

  Slot* Live(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= m_slots.size()) return nullptr;
    Slot& slot = m_slots[fd];
    return slot.inUse && !slot.cut ? &slot : nullptr;
  }

  void Wait(int fd, SteadyClock::time_point now) {
    Slot& slot = m_slots[fd];
    slot.since = now;
    slot.waiting = true;
    slot.previous = m_last;
    slot.next = -1;
    (m_last >= 0 ? m_slots[m_last].next : m_first) = fd;
    m_last = fd;
  }

  void Unlink(int fd) {
    Slot& slot = m_slots[fd];
    if (!slot.waiting) return;
    (slot.previous >= 0 ? m_slots[slot.previous].next : m_first) = slot.next;
    (slot.next >= 0 ? m_slots[slot.next].previous : m_last) = slot.previous;
    slot.waiting = false;
    slot.previous = slot.next = -1;
  }

  // The library sees the end of the stream at once and closes the connection; its
  // descriptor stays ours until it does.
  void Cut(int fd) {
    Unlink(fd);
    m_slots[fd].cut = true;
    --m_held;
    ::shutdown(fd, SHUT_RDWR);
  }

  std::vector<Slot> m_slots;
  std::unordered_map<AddressKey, unsigned, AddressHash> m_addresses;
  int m_first = -1, m_last = -1;
  unsigned m_pool = 0, m_perAddress = 0;
  unsigned m_held = 0;  // open and not cut off
  unsigned m_open = 0;  // open, cut off or not
};

MHD_Response* FixedResponse(const char* body, const char* allow) {
  MHD_Response* response = MHD_create_response_from_buffer(
      std::strlen(body), const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
  if (!response) return nullptr;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=us-ascii");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  return response;
}

int DescriptorOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info ? info->connect_fd : -1;
}

}  // namespace

struct TimeService::Impl {
  explicit Impl(TimeServiceOptions options) : options(options) {}

  // --- The library's callbacks -------------------------------------------------------

  static void* OnRequestLine(void*, const char* uri, MHD_Connection*) {
    Request* request = new Request;
    request->target = uri;
    request->lineTarget = uri;
    return request;
  }

  // The library hands the target over as a C string, so a literal NUL in it would cut
  // it short unseen. The version it hands over lies right behind the target in the
  // request line it split; a gap longer than the target shows the cut.
  static void MarkCutTarget(Request& request, const char* version) {
    if (!request.lineTarget || !version) return;
    const auto start = reinterpret_cast<uintptr_t>(request.lineTarget);
    const auto end = reinterpret_cast<uintptr_t>(version);
    if (end > start + request.target.size() + 1 && end - start < kLongestLine)
      request.target.push_back('\0');
  }

  static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* /*url*/,
                              const char* method, const char* version, const char* /*upload*/,
                              size_t* uploadSize, void** state) {
    if (!*state) *state = new Request;  // the library gives every request its first line
    Request& request = *static_cast<Request*>(*state);
    if (!request.judged) MarkCutTarget(request, version);
    return static_cast<Impl*>(self)->Handle(connection, method, uploadSize, request);
  }

  static void OnCompleted(void* self, MHD_Connection* connection, void** state,
                          MHD_RequestTerminationCode) {
    Impl& impl = *static_cast<Impl*>(self);
    delete static_cast<Request*>(*state);
    *state = nullptr;
    const int fd = DescriptorOf(connection);
    std::lock_guard lock(impl.tableMutex);
    impl.table.Answered(fd, SteadyClock::now());
  }

  static void OnConnection(void* self, MHD_Connection* connection, void**,
                           MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_CLOSED)
      static_cast<Impl*>(self)->Closed(DescriptorOf(connection));
  }

  static void OnLibraryMessage(void* self, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    static_cast<Impl*>(self)->LibraryMessage(text);
  }

  // --- Requests ------------------------------------------------------------------------

  MHD_Result Handle(MHD_Connection* connection, const char* method, size_t* uploadSize,
                    Request& request) {
    if (!request.judged) {
      // The head is complete: judge it at once, but answer a refusal only once the
      // request is whole, so the connection can serve the next one.
      request.judged = true;
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      std::optional<std::string_view> announced;
      if (length) announced = length;
      request.verdict =
          JudgeRequestHead({method, request.target, announced}, options.requestBodyLimit);
      // A body over the limit is not read at all.
      if (request.verdict == TimeRequestVerdict::TooLarge) return Answer(connection, request);
      return MHD_YES;
    }

    if (*uploadSize != 0) {
      // A body means nothing to the page; it is read and dropped. A chunked body has no
      // length to check in advance, and the library takes an answer only once the body
      // is in: past the limit the rest is still read and dropped, as long as the deadline allows.
      request.bodyBytes += *uploadSize;
      *uploadSize = 0;
      request.verdict =
          JudgeRequestBody(request.verdict, request.bodyBytes, options.requestBodyLimit);
      return MHD_YES;
    }
    return Answer(connection, request);
  }

  MHD_Result Answer(MHD_Connection* connection, Request& request) {
    MarkAnswering(connection);
    switch (request.verdict) {
      case TimeRequestVerdict::NotFound:
        return MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, notFound);
      case TimeRequestVerdict::NotAllowed:
        return MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, notAllowed);
      case TimeRequestVerdict::TooLarge:
        return MHD_queue_response(connection, MHD_HTTP_CONTENT_TOO_LARGE, tooLarge);
      case TimeRequestVerdict::Page:
        break;
    }

    const timespec now = RealNow();
    if (!request.complete) {
      // The wait counts from the last byte of the request, body included.
      request.complete = true;
      request.due = NextHalfSecond(now);
    }
    const long long ahead = NanosecondsBetween(now, request.due);
    // Let go by the timer a moment early, it is answered now: the page's writer waits
    // out the rest. Held again only after a step of the clock.
    if (ahead > (request.released ? kMostEarly : 0)) {
      // More than a second ahead only when the clock was set back meanwhile.
      if (ahead > kSecondNs) request.due = NextHalfSecond(now);
      request.released = false;
      return Hold(connection, request) ? MHD_YES : MHD_NO;
    }
    if (stopping) return MHD_NO;
    // In a crowd, those answered well after the instant share one page per second:
    // it spares a response and a write each, so the crowd is through sooner.
    if (-ahead > kOwnPageWithin) return QueueSharedPage(connection, now.tv_sec);
    return QueuePage(connection);
  }

  MHD_Result QueueSharedPage(MHD_Connection* connection, time_t second) {
    std::lock_guard lock(sharedMutex);
    if (!shared || sharedSecond != second) {
      const std::string text = TimePage(second);
      MHD_Response* fresh = MHD_create_response_from_buffer(
          text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
      if (!fresh) return MHD_NO;
      AddPageHeaders(fresh);
      // Connections still sending the old page keep their own reference to it.
      if (shared) MHD_destroy_response(shared);
      shared = fresh;
      sharedSecond = second;
    }
    return MHD_queue_response(connection, MHD_HTTP_OK, shared);
  }

  static void AddPageHeaders(MHD_Response* page) {
    MHD_add_response_header(page, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=us-ascii");
    MHD_add_response_header(page, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(page, MHD_HTTP_HEADER_PRAGMA, "no-cache");
    MHD_add_response_header(page, MHD_HTTP_HEADER_EXPIRES, "0");
  }

  // A page of its own for each answer: the library keeps what a writer gave in the
  // response, so a shared one would hand a later second the same stamp.
  static MHD_Result QueuePage(MHD_Connection* connection) {
    MHD_Response* page =
        MHD_create_response_from_callback(kPageLength, kPageLength, &WritePage, nullptr, nullptr);
    if (!page) return MHD_NO;
    AddPageHeaders(page);
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, page);
    MHD_destroy_response(page);  // the connection holds it until it is sent
    return queued;
  }

  // Writes the page as it goes out (the library calls this just before it sends the
  // body): a writer a little early for its half second waits for it, so the stamp
  // names the second in which the page is actually sent, and is sent at its middle.
  static ssize_t WritePage(void*, uint64_t position, char* buffer, size_t size) {
    timespec now = RealNow();
    if (position == 0) {
      const timespec half = NextHalfSecond(now);
      if (NanosecondsBetween(now, half) <= kMostEarly) {
        while (NanosecondsBetween(now, half) > 0) now = RealNow();
      }
    }
    const std::string text = TimePage(now.tv_sec);
    if (position >= text.size()) return MHD_CONTENT_READER_END_OF_STREAM;
    const size_t length = std::min(size, text.size() - static_cast<size_t>(position));
    std::memcpy(buffer, text.data() + position, length);
    return static_cast<ssize_t>(length);
  }

  void MarkAnswering(MHD_Connection* connection) {
    const int fd = DescriptorOf(connection);
    std::lock_guard lock(tableMutex);
    table.Answering(fd);
  }

  // Suspends the connection until due. False when the service is stopping.
  bool Hold(MHD_Connection* connection, Request& request) {
    std::lock_guard lock(heldMutex);
    if (stopping) return false;
    MHD_suspend_connection(connection);
    held.push({request.due, ++heldCount, connection, &request});
    if (held.top().connection == connection) wake.notify_one();
    return true;
  }

  // Sleeps until shortly before the next due instant, spins out the rest, and lets go
  // of the connections due then a moment early, so that their page goes out at the
  // half second rather than a late wake-up and a hand-over after it.
  void TimerLoop() {
    std::vector<Held> due;
    std::unique_lock lock(heldMutex);
    while (!stopping) {
      if (held.empty()) {
        wake.wait(lock);
        continue;
      }
      const timespec now = RealNow();
      long long ahead = 0;
      while (!held.empty()) {
        ahead = NanosecondsBetween(now, held.top().due) - kReleaseLead;
        // Due, or so far ahead that the clock was set back: the handler decides anew.
        if (ahead > 0 && ahead <= kSecondNs) break;
        due.push_back(held.top());
        held.pop();
      }
      if (!due.empty()) {
        Release(lock, due);
        continue;
      }
      if (ahead > kSpin) {
        // A relative wait: a clock step cannot stretch it.
        wake.wait_for(lock, std::chrono::nanoseconds(ahead - kSpin));
        continue;
      }
      // The last stretch: a sleep would wake tens of microseconds late.
      const timespec target = held.top().due;
      lock.unlock();
      while (NanosecondsBetween(RealNow(), target) > kReleaseLead && !stopping) sched_yield();
      lock.lock();
    }
    // Stopping: the library may only be stopped with no connection suspended.
    while (!held.empty()) {
      due.push_back(held.top());
      held.pop();
    }
    Release(lock, due);
  }

  void Release(std::unique_lock<std::mutex>& lock, std::vector<Held>& due) {
    lock.unlock();
    for (Held& one : due) {
      one.request->released = true;
      MHD_resume_connection(one.connection);
    }
    due.clear();
    lock.lock();
  }

  void StopTimer() {
    {
      std::lock_guard lock(heldMutex);
      stopping = true;
    }
    wake.notify_all();
    if (timer.joinable()) timer.join();
  }

  // --- Connections ---------------------------------------------------------------------

  void Closed(int fd) {
    bool wasFull;
    {
      std::lock_guard lock(tableMutex);
      wasFull = table.Open() >= openLimit;
      table.Closed(fd);
    }
    // The accept loop stops accepting while every descriptor is spoken for.
    if (wasFull) Wake();
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd.Get(), &one, sizeof one);
  }

  void AcceptLoop() {
    const auto deadline = std::chrono::seconds(options.requestDeadlineSeconds);
    const auto reportEvery = std::chrono::seconds(std::max(1u, options.reportSeconds));
    auto nextReport = SteadyClock::now() + reportEvery;
    auto nextCut = SteadyClock::time_point::max();
    auto resumeAccepting = SteadyClock::time_point::min();
    while (!stopping) {
      auto now = SteadyClock::now();
      bool room;
      {
        std::lock_guard lock(tableMutex);
        room = table.Open() < openLimit;
      }
      const bool accepting = room && now >= resumeAccepting;
      auto wakeAt = nextReport;
      if (nextCut != SteadyClock::time_point::max()) wakeAt = std::min(wakeAt, nextCut + deadline);
      if (!accepting && room) wakeAt = std::min(wakeAt, resumeAccepting);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
      pollfd ready[2] = {{listener.Get(), static_cast<short>(accepting ? POLLIN : 0), 0},
                         {wakeFd.Get(), POLLIN, 0}};
      ::poll(ready, 2, static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
      if (ready[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] const ssize_t ignored = ::read(wakeFd.Get(), &count, sizeof count);
      }
      if (stopping) break;
      if (ready[0].revents & POLLIN) {
        if (!AcceptWaiting()) resumeAccepting = SteadyClock::now() + std::chrono::milliseconds(100);
      }
      now = SteadyClock::now();
      {
        std::lock_guard lock(tableMutex);
        if (options.requestDeadlineSeconds) {
          counts.pastDeadline += table.CutWaitingSince(now - deadline, &nextCut);
        } else {
          nextCut = SteadyClock::time_point::max();
        }
      }
      if (now >= nextReport) {
        Report();
        nextReport = now + reportEvery;
      }
    }
  }

  // Accepts what waits in the queue, a batch at a time. False when out of descriptors.
  bool AcceptWaiting() {
    for (int i = 0; i < 512; ++i) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = ::accept4(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::lock_guard lock(tableMutex);
          ++counts.noDescriptor;
          return false;
        }
        return true;  // EAGAIN: the queue is empty
      }
      ConnectionTable::Admission admission;
      {
        std::lock_guard lock(tableMutex);
        admission = table.Admit(fd, KeyOf(address), SteadyClock::now(), &counts.gaveWay);
        if (admission == ConnectionTable::Admission::OverAddressLimit) ++counts.overAddressLimit;
        if (admission == ConnectionTable::Admission::PoolFull) ++counts.poolFull;
      }
      if (admission != ConnectionTable::Admission::Admitted) {
        ::close(fd);
        continue;
      }
      // The library closes the socket if it cannot take it.
      if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&address), length) !=
          MHD_YES) {
        std::lock_guard lock(tableMutex);
        table.Closed(fd);
      }
      std::lock_guard lock(tableMutex);
      if (table.Open() >= openLimit) return true;
    }
    return true;
  }

  // --- Reports -------------------------------------------------------------------------

  // The library speaks once per troubled connection; under attack that would be
  // thousands of lines a second. A few are written, the rest summed up.
  void LibraryMessage(const char* text) {
    {
      std::lock_guard lock(tableMutex);
      if (libraryLines >= kLibraryLinesPerReport) {
        ++librarySuppressed;
        return;
      }
      ++libraryLines;
    }
    if (options.logErrors) LogLine(LogPriority::Warning, text);
  }

  void Report() {
    TimeServiceCounts now;
    unsigned long long noDescriptor, suppressed;
    {
      std::lock_guard lock(tableMutex);
      now = counts.Service();
      noDescriptor = counts.noDescriptor;
      suppressed = librarySuppressed;
      libraryLines = 0;
      librarySuppressed = 0;
    }
    const TimeServiceCounts& before = reported;
    const unsigned long long refusedAddress = now.overAddressLimit - before.overAddressLimit;
    const unsigned long long refusedFull = now.poolFull - before.poolFull;
    const unsigned long long gaveWay = now.gaveWay - before.gaveWay;
    const unsigned long long pastDeadline = now.pastDeadline - before.pastDeadline;
    const unsigned long long starved = noDescriptor - reportedNoDescriptor;
    reported = now;
    reportedNoDescriptor = noDescriptor;
    if (!options.logErrors ||
        refusedAddress + refusedFull + gaveWay + pastDeadline + starved + suppressed == 0)
      return;
    char line[400];
    std::snprintf(line, sizeof line,
                  "in the last %u s: refused %llu connections over the per-address limit of %u "
                  "and %llu with every place answering; closed %llu incomplete requests to make "
                  "room and %llu past their %u s deadline; out of descriptors %llu times; "
                  "%llu library messages not shown",
                  std::max(1u, options.reportSeconds), refusedAddress, options.perAddressLimit,
                  refusedFull, gaveWay, pastDeadline, options.requestDeadlineSeconds, starved,
                  suppressed);
    LogLine(LogPriority::Warning, line);
  }

  void FreeResponses() {
    for (MHD_Response** response : {&notFound, &notAllowed, &tooLarge, &shared}) {
      if (*response) MHD_destroy_response(*response);
      *response = nullptr;
    }
  }

  static constexpr unsigned kLibraryLinesPerReport = 3;

  const TimeServiceOptions options;
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;
  UniqueFd listener;
  UniqueFd wakeFd;

  MHD_Response* notFound = nullptr;
  MHD_Response* notAllowed = nullptr;
  MHD_Response* tooLarge = nullptr;

  std::mutex sharedMutex;
  MHD_Response* shared = nullptr;  // the page of sharedSecond, for answers in a crowd
  time_t sharedSecond = 0;

  std::mutex heldMutex;
  std::condition_variable wake;
  std::priority_queue<Held, std::vector<Held>, DueLater> held;
  unsigned long long heldCount = 0;
  std::atomic<bool> stopping = false;  // set under heldMutex, so no connection is held after
  std::thread timer;

  // Guarded by tableMutex.
  std::mutex tableMutex;
  ConnectionTable table;
  unsigned pool = 0;       // connections held, cut-off ones not counted
  unsigned openLimit = 0;  // connections open, cut-off ones counted
  struct {
    unsigned long long overAddressLimit = 0, poolFull = 0, gaveWay = 0, pastDeadline = 0;
    unsigned long long noDescriptor = 0;
    TimeServiceCounts Service() const {
      return {overAddressLimit, poolFull, gaveWay, pastDeadline};
    }
  } counts;
  unsigned libraryLines = 0;
  unsigned long long librarySuppressed = 0;

  // Only the accept thread reads and writes these.
  TimeServiceCounts reported;
  unsigned long long reportedNoDescriptor = 0;
  std::thread acceptor;
};

TimeService::TimeService(TimeServiceOptions options) : m_impl(std::make_unique<Impl>(options)) {}

TimeService::~TimeService() {
  Stop();
}

bool TimeService::Start(UniqueFd listener, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  Impl& impl = *m_impl;
  if (impl.daemon) return fail("the service is already running");
  if (!listener.Valid()) return fail("no listening socket");
  const int flags = ::fcntl(listener.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(std::string("cannot use the listening socket: ") + std::strerror(errno));
  impl.wakeFd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl.wakeFd.Valid()) return fail(std::string("cannot start: ") + std::strerror(errno));

  impl.notFound = FixedResponse("<html><body><p>Not found</p></body></html>\n", nullptr);
  impl.notAllowed =
      FixedResponse("<html><body><p>Method not allowed</p></body></html>\n", "GET, HEAD");
  impl.tooLarge = FixedResponse("<html><body><p>Request too large</p></body></html>\n", nullptr);
  // What follows a refused body on the connection cannot be trusted to be a request.
  if (impl.tooLarge) MHD_add_response_header(impl.tooLarge, MHD_HTTP_HEADER_CONNECTION, "close");
  if (!impl.notFound || !impl.notAllowed || !impl.tooLarge) {
    impl.FreeResponses();
    return fail("cannot prepare the answers");
  }

  // The pool is what the file limit leaves room for; a few places beyond it hold
  // connections that were cut off and are still being closed.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // The table has a place for every descriptor: a limit past the kernel's usual ceiling
  // (a container's "infinity") would make it larger than memory.
  const unsigned long limit = std::min<rlim_t>(files.rlim_cur, kMostDescriptors);
  const unsigned long usable = limit > kReservedDescriptors * 2 ? limit - kReservedDescriptors : 64;
  const unsigned closing = static_cast<unsigned>(std::max(16ul, usable / 64));
  unsigned pool = static_cast<unsigned>(usable > closing ? usable - closing : usable / 2);
  if (impl.options.connectionLimit != 0) pool = std::min(pool, impl.options.connectionLimit);
  impl.pool = pool;
  impl.openLimit = pool + closing;
  impl.table.Reset(std::max<unsigned long>(limit, 1024), impl.pool, impl.options.perAddressLimit);

  unsigned threads = impl.options.threads;
  if (threads == 0) threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));

  impl.stopping = false;
  impl.timer = std::thread([&impl] { impl.TimerLoop(); });

  impl.port = BoundPort(listener.Get());
  // The places are counted here. The library splits its own limit evenly over its
  // threads and closes, unannounced, what a full thread is handed, so each thread
  // may take all of them.
  // Turbo spares a shutdown() per closed connection and reads without waiting for
  // readiness: the burst at each half second goes out markedly faster.
  const unsigned daemonFlags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                               MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG | MHD_USE_TURBO |
                               MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
  impl.daemon = MHD_start_daemon(
      daemonFlags, 0, nullptr, nullptr, &Impl::OnRequest, &impl, MHD_OPTION_EXTERNAL_LOGGER,
      &Impl::OnLibraryMessage, &impl,  // first, so every message goes through it
      MHD_OPTION_CONNECTION_LIMIT, impl.openLimit * std::max(1u, threads),
      MHD_OPTION_CONNECTION_TIMEOUT, impl.options.idleTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, impl.options.connectionMemoryLimit,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::OnRequestLine, &impl, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::OnCompleted, &impl, MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &impl,
      MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_THREAD_POOL_SIZE, threads > 1 ? threads : 0u,
      MHD_OPTION_END);
  if (!impl.daemon) {
    impl.StopTimer();
    impl.FreeResponses();
    impl.port = 0;
    return fail("cannot start the HTTP service");
  }
  impl.listener = std::move(listener);
  impl.acceptor = std::thread([&impl] { impl.AcceptLoop(); });
  return true;
}

void TimeService::Stop() {
  Impl& impl = *m_impl;
  if (!impl.daemon) return;
  impl.StopTimer();  // sets stopping, which ends the accept loop too
  impl.Wake();
  if (impl.acceptor.joinable()) impl.acceptor.join();
  impl.listener.Reset();
  MHD_stop_daemon(impl.daemon);
  impl.daemon = nullptr;
  impl.port = 0;
  impl.pool = 0;
  impl.FreeResponses();
}

uint16_t TimeService::Port() const {
  return m_impl->port;
}

unsigned TimeService::ConnectionLimit() const {
  return m_impl->daemon ? m_impl->pool : 0;
}

TimeServiceCounts TimeService::Counts() const {
  std::lock_guard lock(m_impl->tableMutex);
  return m_impl->counts.Service();
}
