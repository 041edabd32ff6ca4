// The time page service on libmicrohttpd. A request for the page is held (its
// connection suspended, so the event loop goes on serving everybody else) until the
// next half second; a timer thread resumes the held connections when they fall due,
// and the answer is stamped from the clock as it goes out.
#include "timed/TimeService.h"

#include <fcntl.h>
#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "timed/TimePage.h"

namespace {

constexpr long long kSecondNs = 1'000'000'000;

timespec RealNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// One request for the page, from its head to its answer.
struct Request {
  bool complete = false;  // the whole request is in, and due is set
  timespec due{};         // when the answer goes out
  size_t bodyBytes = 0;
};

struct Held {
  timespec due;
  unsigned long long order;  // when it was held: of one due instant, the longest held goes first
  MHD_Connection* connection;
};

struct DueLater {
  bool operator()(const Held& a, const Held& b) const {
    const long long later = NanosecondsBetween(b.due, a.due);
    return later > 0 || (later == 0 && a.order > b.order);
  }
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

void LogToStderr(void*, const char* format, va_list arguments) {
  std::fputs("horvane-timed: ", stderr);
  std::vfprintf(stderr, format, arguments);
}

void LogNothing(void*, const char*, va_list) {}

}  // namespace

struct TimeService::Impl {
  explicit Impl(TimeServiceOptions options) : options(options) {}

  static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url,
                              const char* method, const char* /*version*/, const char* /*upload*/,
                              size_t* uploadSize, void** state) {
    return static_cast<Impl*>(self)->Handle(connection, url, method, uploadSize,
                                            reinterpret_cast<Request**>(state));
  }

  static void OnCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Request*>(*state);
    *state = nullptr;
  }

  MHD_Result Handle(MHD_Connection* connection, const char* url, const char* method,
                    size_t* uploadSize, Request** state) {
    if (!*state) {
      // The request head is complete: decide at once whether it is ours.
      if (std::strcmp(url, kTimePagePath) != 0)
        return MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, notFound);
      if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
          std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, notAllowed);
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length && std::strtoull(length, nullptr, 10) > options.requestBodyLimit)
        return MHD_queue_response(connection, MHD_HTTP_CONTENT_TOO_LARGE, tooLarge);
      *state = new Request;
      return MHD_YES;
    }

    Request& request = **state;
    if (*uploadSize != 0) {
      // A body means nothing to the page; it is read and dropped, up to the limit
      // (a chunked body has no length to check in advance).
      request.bodyBytes += *uploadSize;
      *uploadSize = 0;
      return request.bodyBytes > options.requestBodyLimit ? MHD_NO : MHD_YES;
    }

    const timespec now = RealNow();
    if (!request.complete) {
      // The wait counts from the last byte of the request, body included.
      request.complete = true;
      request.due = NextHalfSecond(now);
    }
    const long long ahead = NanosecondsBetween(now, request.due);
    if (ahead > 0) {
      // More than a second ahead only when the clock was set back meanwhile.
      if (ahead > kSecondNs) request.due = NextHalfSecond(now);
      return Hold(connection, request.due) ? MHD_YES : MHD_NO;
    }
    if (stopping) return MHD_NO;
    return QueuePage(connection, now.tv_sec);
  }

  // Suspends the connection until due. False when the service is stopping.
  bool Hold(MHD_Connection* connection, const timespec& due) {
    std::lock_guard lock(heldMutex);
    if (stopping) return false;
    MHD_suspend_connection(connection);
    held.push({due, ++heldCount, connection});
    if (held.top().connection == connection) wake.notify_one();
    return true;
  }

  // Every answer of one second is the same page, so one response serves them all.
  MHD_Result QueuePage(MHD_Connection* connection, time_t second) {
    std::lock_guard lock(pageMutex);
    if (!page || pageSecond != second) {
      const std::string text = TimePage(second);
      MHD_Response* fresh = MHD_create_response_from_buffer(
          text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
      if (!fresh) return MHD_NO;
      MHD_add_response_header(fresh, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=us-ascii");
      MHD_add_response_header(fresh, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
      MHD_add_response_header(fresh, MHD_HTTP_HEADER_PRAGMA, "no-cache");
      MHD_add_response_header(fresh, MHD_HTTP_HEADER_EXPIRES, "0");
      // Connections still sending the old page keep their own reference to it.
      if (page) MHD_destroy_response(page);
      page = fresh;
      pageSecond = second;
    }
    return MHD_queue_response(connection, MHD_HTTP_OK, page);
  }

  void TimerLoop() {
    std::vector<MHD_Connection*> due;
    std::unique_lock lock(heldMutex);
    while (!stopping) {
      if (held.empty()) {
        wake.wait(lock);
        continue;
      }
      const timespec now = RealNow();
      long long ahead = 0;
      while (!held.empty()) {
        ahead = NanosecondsBetween(now, held.top().due);
        // Due, or so far ahead that the clock was set back: the handler decides anew.
        if (ahead > 0 && ahead <= kSecondNs) break;
        due.push_back(held.top().connection);
        held.pop();
      }
      if (!due.empty()) {
        lock.unlock();
        for (MHD_Connection* connection : due) MHD_resume_connection(connection);
        due.clear();
        lock.lock();
        continue;
      }
      // A relative wait: a clock step cannot stretch it.
      wake.wait_for(lock, std::chrono::nanoseconds(ahead));
    }
    // Stopping: the library may only be stopped with no connection suspended.
    while (!held.empty()) {
      due.push_back(held.top().connection);
      held.pop();
    }
    lock.unlock();
    for (MHD_Connection* connection : due) MHD_resume_connection(connection);
  }

  void StopTimer() {
    {
      std::lock_guard lock(heldMutex);
      stopping = true;
    }
    wake.notify_all();
    if (timer.joinable()) timer.join();
  }

  void FreeResponses() {
    for (MHD_Response** response : {&notFound, &notAllowed, &tooLarge, &page}) {
      if (*response) MHD_destroy_response(*response);
      *response = nullptr;
    }
  }

  const TimeServiceOptions options;
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;

  MHD_Response* notFound = nullptr;
  MHD_Response* notAllowed = nullptr;
  MHD_Response* tooLarge = nullptr;

  std::mutex pageMutex;
  MHD_Response* page = nullptr;
  time_t pageSecond = 0;

  std::mutex heldMutex;
  std::condition_variable wake;
  std::priority_queue<Held, std::vector<Held>, DueLater> held;
  unsigned long long heldCount = 0;
  std::atomic<bool> stopping = false;  // set under heldMutex, so no connection is held after
  std::thread timer;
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

  impl.notFound = FixedResponse("<html><body><p>Not found</p></body></html>\n", nullptr);
  impl.notAllowed =
      FixedResponse("<html><body><p>Method not allowed</p></body></html>\n", "GET, HEAD");
  impl.tooLarge = FixedResponse("<html><body><p>Request too large</p></body></html>\n", nullptr);
  if (!impl.notFound || !impl.notAllowed || !impl.tooLarge) {
    impl.FreeResponses();
    return fail("cannot prepare the answers");
  }

  unsigned threads = impl.options.threads;
  if (threads == 0) threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));

  impl.stopping = false;
  impl.timer = std::thread([&impl] { impl.TimerLoop(); });

  const int fd = listener.Get();
  impl.port = BoundPort(fd);
  // Turbo spares a shutdown() per closed connection and reads without waiting for
  // readiness: the burst at each half second goes out markedly faster.
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                         MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG | MHD_USE_TURBO;
  MHD_LogCallback logger = impl.options.logErrors ? LogToStderr : LogNothing;
  impl.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::OnRequest, &impl, MHD_OPTION_EXTERNAL_LOGGER, logger,
      nullptr,  // first, so every message goes through it
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, impl.options.connectionLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, impl.options.idleTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, impl.options.connectionMemoryLimit,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, &impl, MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_THREAD_POOL_SIZE, threads > 1 ? threads : 0u, MHD_OPTION_END);
  if (!impl.daemon) {
    impl.StopTimer();
    impl.FreeResponses();
    impl.port = 0;
    // Whether the library closed the socket on its way out is not documented: keep
    // ours only if it is still open (no other thread opens descriptors meanwhile).
    if (fcntl(fd, F_GETFD) == -1) listener.Release();
    return fail("cannot start the HTTP service");
  }
  listener.Release();  // the library closes it when stopped
  return true;
}

void TimeService::Stop() {
  Impl& impl = *m_impl;
  if (!impl.daemon) return;
  impl.StopTimer();
  MHD_stop_daemon(impl.daemon);
  impl.daemon = nullptr;
  impl.port = 0;
  impl.FreeResponses();
}

uint16_t TimeService::Port() const {
  return m_impl->port;
}
