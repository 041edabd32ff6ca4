// SPDX-License-Identifier: MIT
// The time page service on libmicrohttpd: the glue between the library, the door
// (AcceptLoop, which admits connections and hands them over) and the timer
// (AnswerTimer). A request for the page is held (its connection suspended, so the
// event loop goes on serving everybody else) until the next half second; the timer
// resumes the held connections when they fall due, and the answer is stamped from
// the clock as it goes out.
#include "timed/TimeService.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/ErrorText.h"
#include "platform/ServiceInstants.h"
#include "timed/AcceptLoop.h"
#include "timed/AnswerTimer.h"
#include "timed/Log.h"
#include "timed/RequestArrival.h"
#include "timed/Scheduling.h"
#include "timed/TimePage.h"
#include "timed/TimeRequest.h"
#include "timed/TlsArrival.h"

namespace {

constexpr long long kSecondNs = 1'000'000'000;
// An answer let go by the timer at most this long before its instant waits for it.
constexpr long long kMostEarly = 1'000'000;
// How long Stop waits for the answers underway: the held ones fall due within a second.
constexpr std::chrono::milliseconds kStopGrace{1500};
// Every page of its own has this length (its fields have fixed widths).
const size_t kPageLength = TimePage(timespec{}).size();
// Longer than any request line the library takes in (it is bounded by the memory of a
// connection).
constexpr uintptr_t kLongestLine = 1 << 20;

// One request, from its first line to its answer.
struct Request {
  std::string target;  // as sent, for the path rule (the library hands over a decoded copy)
  bool judged = false;
  TimeRequestVerdict verdict = TimeRequestVerdict::Page;
  bool complete = false;                 // the whole request is in, and due and received are set
  timespec due{};                        // when the answer goes out
  timespec received{};                   // when the whole request was in, as the answer says
  std::optional<timespec> arrived;       // the kernel's stamp of that, for a first request
  MHD_Connection* connection = nullptr;  // set while the timer holds it
  // Set by the timer as it lets the connection go, a little ahead of due.
  std::atomic<bool> released = false;
  size_t bodyBytes = 0;
  bool closing = false;  // its answer closes the connection
};

// closing: the connection is closed after the answer.
MHD_Response* FixedResponse(const char* body, const char* allow, bool closing) {
  MHD_Response* response = MHD_create_response_from_buffer(
      std::strlen(body), const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
  if (!response) return nullptr;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=us-ascii");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  if (closing) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  return response;
}

// The kernel's stamp of the latest TLS record read off connection, if it is no later
// than now.
std::optional<timespec> LatestTlsArrival(MHD_Connection* connection, const timespec& now) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  const auto* reads = info ? static_cast<const TlsReads*>(info->socket_context) : nullptr;
  if (!reads || !reads->latest || NanosecondsBetween(*reads->latest, now) < 0) return std::nullopt;
  return reads->latest;
}

int DescriptorOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info ? info->connect_fd : -1;
}

// A page of its own as the library asks for its bytes: written at the first ask.
struct PageText {
  const PageClock& clock;
  std::string text;
};

}  // namespace

struct TimeService::Impl {
  Impl(TimeServiceOptions options, const PageClock& clock) : options(options), clock(clock) {}

  // --- The library's callbacks -------------------------------------------------------

  static void* OnRequestLine(void* self, const char* uri, MHD_Connection* connection) {
    static_cast<Impl*>(self)->door.Begun(DescriptorOf(connection));
    Request* request = new Request;
    request->target = uri;
    return request;
  }

  // The library hands the target over as a C string, so a literal NUL in it would cut
  // it short unseen. It splits the request line in place and decodes the path where it
  // stands: the url it hands the handler begins where the target began, and the version
  // right behind the target and its space. A gap longer than the target shows the cut.
  // Both pointers are taken as the handler gets them, so a buffer the library moved
  // since the first line moves both. The API promises no such layout: where the
  // version is no "HTTP/" behind the url within one line, nothing is marked (and a
  // NUL, if any, goes unseen, as it would with a C string alone).
  static void MarkCutTarget(Request& request, const char* url, const char* version) {
    if (!url || !version || std::strncmp(version, "HTTP/", 5) != 0) return;
    const auto start = reinterpret_cast<uintptr_t>(url);
    const auto end = reinterpret_cast<uintptr_t>(version);
    if (end <= start || end - start >= kLongestLine) return;
    if (end - start > request.target.size() + 1) request.target.push_back('\0');
  }

  static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* /*upload*/,
                              size_t* uploadSize, void** state) {
    if (!*state) *state = new Request;  // the library gives every request its first line
    Request& request = *static_cast<Request*>(*state);
    if (!request.judged) MarkCutTarget(request, url, version);
    return static_cast<Impl*>(self)->Handle(connection, method, version, uploadSize, request);
  }

  static void OnCompleted(void* self, MHD_Connection* connection, void** state,
                          MHD_RequestTerminationCode code) {
    Impl& impl = *static_cast<Impl*>(self);
    Request* request = static_cast<Request*>(*state);
    const int fd = DescriptorOf(connection);
    if (request && request->closing && code == MHD_REQUEST_TERMINATED_COMPLETED_OK) CloseGently(fd);
    delete request;
    *state = nullptr;
    impl.door.Answered(fd);
  }

  // The library closes a connection after an answer that says so, while pipelined
  // requests or a refused body may wait unread behind it; the kernel then resets the
  // connection, and a reset can drop the answer at the client before it is read. So
  // the end of the stream goes out behind the answer, and what waits unread is read
  // and dropped before the library closes (the descriptor is still open here).
  static void CloseGently(int fd) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 256 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  }

  static void OnConnection(void* self, MHD_Connection* connection, void** context,
                           MHD_ConnectionNotificationCode code) {
    // Announced in the thread that serves it, before any of its bytes is read.
    if (code == MHD_CONNECTION_NOTIFY_STARTED && static_cast<Impl*>(self)->options.tls)
      *context = StampTlsReads(connection);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      delete static_cast<TlsReads*>(*context);
      *context = nullptr;
      static_cast<Impl*>(self)->arrivals.Closed(DescriptorOf(connection));
      static_cast<Impl*>(self)->door.Closed(DescriptorOf(connection));
    }
  }

  static void OnLibraryMessage(void* self, const char* format, va_list arguments) {
    Impl& impl = *static_cast<Impl*>(self);
    // While stopping, the library would speak of each connection closed; the stop's
    // own line sums them up.
    if (impl.draining) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    impl.door.LibraryMessage(text);
  }

  // --- Requests ------------------------------------------------------------------------

  MHD_Result Handle(MHD_Connection* connection, const char* method, const char* version,
                    size_t* uploadSize, Request& request) {
    if (!request.judged) {
      // The head is complete: judge it at once, but answer a refusal only once the
      // request is whole, so the connection can serve the next one.
      request.judged = true;
      request.arrived = arrivals.TakeFirst(DescriptorOf(connection));
      TimeRequestHead head{method, request.target, std::nullopt};
      head.version = version ? version : "";
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &ReadField, &head);
      request.verdict = JudgeRequestHead(head, options.requestBodyLimit);
      // A body over the limit, or one whose end is in doubt, is not read at all.
      if (request.verdict == TimeRequestVerdict::TooLarge ||
          request.verdict == TimeRequestVerdict::BadRequest)
        return Answer(connection, request);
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

  // Notes what the head's fields say of the framing (the library looks up the first
  // of a name only). The values live as long as the request.
  static MHD_Result ReadField(void* cls, MHD_ValueKind, const char* name, const char* value) {
    TimeRequestHead& head = *static_cast<TimeRequestHead*>(cls);
    if (strcasecmp(name, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
      if (head.contentLength) head.repeatedContentLength = true;
      head.contentLength = value ? value : "";
    } else if (strcasecmp(name, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
      head.transferEncoding = true;
    } else if (strcasecmp(name, MHD_HTTP_HEADER_HOST) == 0) {
      ++head.hosts;
    }
    return MHD_YES;
  }

  MHD_Result Answer(MHD_Connection* connection, Request& request) {
    // While the service stops, every answer is its connection's last.
    const bool last = door.Answering(DescriptorOf(connection)) || draining;
    request.closing = last || request.verdict == TimeRequestVerdict::TooLarge ||
                      request.verdict == TimeRequestVerdict::BadRequest;
    switch (request.verdict) {
      case TimeRequestVerdict::NotFound:
        return MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, notFound[last]);
      case TimeRequestVerdict::NotAllowed:
        return MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, notAllowed[last]);
      case TimeRequestVerdict::TooLarge:
        return MHD_queue_response(connection, MHD_HTTP_CONTENT_TOO_LARGE, tooLarge);
      case TimeRequestVerdict::BadRequest:
        return MHD_queue_response(connection, MHD_HTTP_BAD_REQUEST, badRequest);
      case TimeRequestVerdict::Page:
        break;
    }

    const timespec now = clock.Now();
    if (!request.complete) {
      // The wait counts from the last byte of the request, body included.
      request.complete = true;
      // Over TLS the read that completed the request is the latest one.
      if (options.tls) request.arrived = LatestTlsArrival(connection, now);
      request.received = request.arrived.value_or(now);
      request.due = NextHalfSecond(now);
    }
    const long long ahead = NanosecondsBetween(now, request.due);
    // Let go by the timer a moment early, it is answered now: the rest is waited out
    // below. Held again only after a step of the clock.
    if (ahead > (request.released ? kMostEarly : 0)) {
      // More than a second ahead only when the clock was set back meanwhile.
      if (ahead > kSecondNs) request.due = NextHalfSecond(now);
      request.released = false;
      if (Hold(connection, request)) return MHD_YES;
      request.closing = true;
      // The service stopped before the answer fell due (see TimeService::Stop).
      return MHD_queue_response(connection, MHD_HTTP_SERVICE_UNAVAILABLE, unavailable);
    }
    // No byte of the answer, head included, leaves before its instant (a clock set back
    // meanwhile ends the wait).
    for (long long left = ahead; left > 0 && left <= kMostEarly;)
      left = NanosecondsBetween(clock.Now(), request.due);
    // In a crowd too: a client that reads the instants needs them most when it is
    // answered late.
    return QueuePage(connection, request.received, last);
  }

  static void AddPageHeaders(MHD_Response* page) {
    MHD_add_response_header(page, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=us-ascii");
    MHD_add_response_header(page, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(page, MHD_HTTP_HEADER_PRAGMA, "no-cache");
    MHD_add_response_header(page, MHD_HTTP_HEADER_EXPIRES, "0");
  }

  // A page of its own for each answer: the library keeps what a writer gave in the
  // response, so a shared one would hand a later second the same stamp. It says when
  // the request was received (the head goes out first) and, behind its stamp, when the
  // page itself was sent (see platform/ServiceInstants.h).
  MHD_Result QueuePage(MHD_Connection* connection, const timespec& received, bool closing) {
    auto* text = new PageText{clock, {}};
    MHD_Response* page = MHD_create_response_from_callback(kPageLength, kPageLength, &WritePage,
                                                           text, &FreePageText);
    if (!page) {
      delete text;
      return MHD_NO;
    }
    AddPageHeaders(page);
    MHD_add_response_header(page, std::string(kReceivedHeader).c_str(),
                            FormatServiceInstant(received.tv_sec, received.tv_nsec).c_str());
    if (closing) MHD_add_response_header(page, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, page);
    MHD_destroy_response(page);  // the connection holds it until it is sent
    return queued;
  }

  // Writes the page as it goes out (the library calls this just before it sends the
  // body, after the head, which left at the half second at the earliest), so the
  // stamp names the second in which the page is actually sent. The instant the page
  // names as its sending is read last, right before the bytes go to the library,
  // which sends them on the spot; a writer that comes late says so.
  static ssize_t WritePage(void* state, uint64_t position, char* buffer, size_t size) {
    PageText& page = *static_cast<PageText*>(state);
    std::string& text = page.text;
    if (position == 0) text = TimePage(page.clock.Now());
    if (position >= text.size()) return MHD_CONTENT_READER_END_OF_STREAM;
    const size_t length = std::min(size, text.size() - static_cast<size_t>(position));
    // The page's bytes, not a string: the library sends `length` of them.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(buffer, text.data() + position, length);
    return static_cast<ssize_t>(length);
  }

  static void FreePageText(void* text) { delete static_cast<PageText*>(text); }

  // Suspends the connection until due. False when the service is stopping.
  bool Hold(MHD_Connection* connection, Request& request) {
    request.connection = connection;
    return timer.Hold(request.due, &request, [connection] { MHD_suspend_connection(connection); });
  }

  static void Release(void* item) {
    Request& request = *static_cast<Request*>(item);
    request.released = true;
    MHD_resume_connection(request.connection);
  }

  // Hands an admitted connection to the library, which closes the socket if it
  // cannot take it.
  bool HandOver(int fd, const sockaddr* address, socklen_t length, size_t headerBytes) {
    // A TLS connection's bytes are records: a peek cannot see a request in them (its
    // reads are stamped instead, see StampTlsReads).
    if (!options.tls) arrivals.Admitted(fd, headerBytes);
    return MHD_add_connection(daemon, fd, address, length) == MHD_YES;
  }

  void FreeResponses() {
    for (MHD_Response** response : {&notFound[0], &notFound[1], &notAllowed[0], &notAllowed[1],
                                    &tooLarge, &badRequest, &unavailable}) {
      if (*response) MHD_destroy_response(*response);
      *response = nullptr;
    }
  }

  const TimeServiceOptions options;
  const PageClock& clock;  // before the timer, which counts on it
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;
  unsigned pool = 0;  // set by Start, read by ConnectionLimit

  // The refusals that keep the connection open, [0], and that close it, [1].
  MHD_Response* notFound[2] = {};
  MHD_Response* notAllowed[2] = {};
  MHD_Response* tooLarge = nullptr;
  MHD_Response* badRequest = nullptr;
  MHD_Response* unavailable = nullptr;

  RequestArrivals arrivals;
  AnswerTimer timer{&Impl::Release, clock};
  std::atomic<bool> draining = false;  // Stop has begun
  AcceptLoop door{options,
                  [this](int fd, const sockaddr* address, socklen_t length, size_t headerBytes) {
                    return HandOver(fd, address, length, headerBytes);
                  }};
};

TimeService::TimeService(TimeServiceOptions options, const PageClock& clock)
    : m_impl(std::make_unique<Impl>(options, clock)) {}

TimeService::~TimeService() {
  Stop();
}

bool TimeService::Start(UniqueFd listener, std::string* error) {
  std::vector<UniqueFd> listeners;
  if (listener.Valid())
    listeners = OpenSiblings(listener.Get(), kListenQueues - 1, kServiceBacklog);
  listeners.insert(listeners.begin(), std::move(listener));
  return Start(std::move(listeners), error);
}

bool TimeService::Start(std::vector<UniqueFd> listeners, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  Impl& impl = *m_impl;
  if (impl.daemon) return fail("the service is already running");
  if (listeners.empty() || !listeners.front().Valid()) return fail("no listening socket");
  UniqueFd& listener = listeners.front();
  if (impl.options.tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
    return fail("this libmicrohttpd was built without TLS");
  const int flags = ::fcntl(listener.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(std::string("cannot use the listening socket: ") + ErrorText(errno));

  for (const bool closing : {false, true}) {
    impl.notFound[closing] =
        FixedResponse("<html><body><p>Not found</p></body></html>\n", nullptr, closing);
    impl.notAllowed[closing] = FixedResponse(
        "<html><body><p>Method not allowed</p></body></html>\n", "GET, HEAD", closing);
  }
  // What follows a refused body on the connection cannot be trusted to be a request.
  impl.tooLarge =
      FixedResponse("<html><body><p>Request too large</p></body></html>\n", nullptr, true);
  impl.badRequest = FixedResponse("<html><body><p>Bad request</p></body></html>\n", nullptr, true);
  impl.unavailable =
      FixedResponse("<html><body><p>The service is stopping</p></body></html>\n", nullptr, true);
  if (!impl.notFound[0] || !impl.notFound[1] || !impl.notAllowed[0] || !impl.notAllowed[1] ||
      !impl.tooLarge || !impl.badRequest || !impl.unavailable) {
    impl.FreeResponses();
    return fail("cannot prepare the answers");
  }

  const ConnectionPlaces places = PlacesForFileLimit(impl.options.connectionLimit);
  unsigned threads = impl.options.threads;
  if (threads == 0) threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));

  impl.draining = false;
  // The timer alone keeps a real-time priority the caller has (it never spins). The
  // library's threads, the door and the arrival watch serve the crowd, and a crowd at
  // real-time priority would starve every ordinary program on their CPUs.
  impl.timer.Start();
  LeaveRealtimeScheduling();
  impl.arrivals.Start();

  const uint16_t port = BoundPort(listener.Get());
  // The places are counted by the door. The library splits its own limit evenly over
  // its threads and closes, unannounced, what a full thread is handed, so each thread
  // may take all of them.
  // Not the library's strict mode: it closes a target with a space in it without a
  // word, and its own 400 for a missing Host repeats its head in its body. The rule
  // (JudgeRequestHead) answers both itself.
  // Turbo spares a shutdown() per closed connection and reads without waiting for
  // readiness: the burst at each half second goes out markedly faster.
  const unsigned daemonFlags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                               MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG | MHD_USE_TURBO |
                               MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC |
                               (impl.options.tls ? MHD_USE_TLS : 0);
  // The library keeps pointers to the PEM texts; the options' copy outlives the daemon.
  MHD_OptionItem tlsOptions[] = {
      {MHD_OPTION_END, 0, nullptr}, {MHD_OPTION_END, 0, nullptr}, {MHD_OPTION_END, 0, nullptr}};
  if (impl.options.tls) {
    tlsOptions[0] = {MHD_OPTION_HTTPS_MEM_CERT, 0,
                     const_cast<char*>(impl.options.tls->certificate.c_str())};
    tlsOptions[1] = {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(impl.options.tls->key.c_str())};
  }
  impl.daemon = MHD_start_daemon(
      daemonFlags, 0, nullptr, nullptr, &Impl::OnRequest, &impl, MHD_OPTION_EXTERNAL_LOGGER,
      &Impl::OnLibraryMessage, &impl,  // first, so every message goes through it
      MHD_OPTION_CONNECTION_LIMIT, places.openLimit * std::max(1u, threads),
      MHD_OPTION_CONNECTION_TIMEOUT, impl.options.idleTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, impl.options.connectionMemoryLimit,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::OnRequestLine, &impl, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::OnCompleted, &impl, MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &impl,
      MHD_OPTION_STRICT_FOR_CLIENT, 0, MHD_OPTION_THREAD_POOL_SIZE, threads > 1 ? threads : 0u,
      MHD_OPTION_ARRAY, tlsOptions, MHD_OPTION_END);
  std::string why = "cannot start the HTTP service";
  if (impl.daemon && impl.door.Start(std::move(listeners), places, AcceptThreads(), &why)) {
    impl.port = port;
    impl.pool = places.pool;
    return true;
  }
  impl.timer.Stop();
  if (impl.daemon) MHD_stop_daemon(impl.daemon);
  impl.arrivals.Stop();
  impl.daemon = nullptr;
  impl.FreeResponses();
  return fail(why);
}

void TimeService::Stop() {
  Impl& impl = *m_impl;
  if (!impl.daemon) return;
  // A held answer is less than a second away: it is given, and its connection closed
  // after it; a connection still sending its request is closed at once.
  impl.draining = true;
  impl.door.Stop();
  const size_t held = impl.timer.HeldCount();
  const unsigned partial = impl.door.CloseWaiting();
  const unsigned unanswered = impl.door.AwaitAnswers(kStopGrace);
  // The library may only be stopped with no connection suspended.
  impl.timer.Stop();
  MHD_stop_daemon(impl.daemon);
  if (impl.options.logErrors && held + partial + unanswered != 0) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "stopping: answered %zu requests held for their half second, closed %u "
                  "connections in the middle of a request%s",
                  held - std::min<size_t>(held, unanswered), partial,
                  unanswered ? ", gave up on the answers not done in time" : "");
    LogLine(LogPriority::Notice, line);
  }
  impl.arrivals.Stop();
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

unsigned TimeService::OpenConnections() const {
  return m_impl->daemon ? m_impl->door.Open() : 0;
}

TimeServiceCounts TimeService::Counts() const {
  return m_impl->door.Counts();
}

size_t TimeService::HeldAnswers() const {
  return m_impl->daemon ? m_impl->timer.HeldCount() : 0;
}
