// SPDX-License-Identifier: MIT
// The HTTP client layer over WinINet: InternetOpenW, then per request InternetConnectW,
// HttpOpenRequestW and HttpSendRequestW, reads until the body is enough, and
// InternetCloseHandle on every handle. Synchronous calls, on a worker thread of the
// request's own, with a status callback that only notes times.
//
// The whole exchange is bounded by the asker's wait for the worker: once `total` is
// spent the asker closes the request's handles, which WinINet documents as the way to
// end a call blocked on them from another thread, and returns with what has come. That
// bound holds where WinINet's own time-outs do not (Wine's ignore the receive time-out
// while the head is awaited, and a close there leaves the call blocked until the server
// or that time-out ends it, so the asker does not wait for the worker to return).
//
// The request leaves at the status callback's "sending request", the last one of the
// exchange (a redirect's request leaves again); the round trip is the handshake's, from
// "connecting" to "connected" of the last new connection, zero when WinINet reused one.
// Where WinINet bounds less than the contract of Internet.h: the proxy for access type 0
// is the one the system's internet settings name. Over https the trust is WinINet's
// security flags and, once the answer's head is in, the check of WinTlsTrust.h; an
// answer it refuses is no answer, of which nothing is read.
#include "http/Internet.h"

// After the header above: WinINet's macros of the same names as the access types there.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/win32/WinTlsTrust.h"
#include "platform/ServiceInstants.h"

namespace {

// Cache of no kind: never from it, never into it, and the no-cache request headers.
constexpr DWORD kRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_NO_COOKIES |
                                INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_AUTH;
// The flag above gives "Pragma: no-cache"; this names the same for HTTP/1.1 caches.
constexpr wchar_t kNoCacheHeader[] = L"Cache-Control: no-cache\r\n";

std::wstring Widen(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

std::chrono::nanoseconds SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

// An internet handle, closed when the object goes unless it was handed on.
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle) : m_handle(handle) {}
  ~InternetHandle() {
    if (m_handle != nullptr) InternetCloseHandle(m_handle);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }
  // Whoever takes it closes it.
  HINTERNET Release() { return std::exchange(m_handle, nullptr); }

 private:
  HINTERNET m_handle;
};

void SetTimeout(HINTERNET handle, DWORD option, std::chrono::milliseconds timeout) {
  DWORD ms = static_cast<DWORD>(std::max<int64_t>(1, timeout.count()));
  InternetSetOptionW(handle, option, &ms, sizeof ms);
}

// One request's exchange, shared by the thread that asked for it and the worker that
// runs its blocking calls. Whoever first sets `ended` or `abandoned`, under the mutex,
// closes the handles: the worker once the exchange is done, the asker once the time is
// spent. Closing ends the blocked call on Windows; Wine's WinINet lets it run on until
// its own time-out or the server's close, so the asker does not wait for it, and the
// worker then ends by itself, touching nothing of the asker's.
struct Transfer {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  bool abandoned = false;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  std::size_t limit = 0;
  BodyComplete complete;  // called only while the asker waits
  bool https = false;     // then the answer is used only if `trust` takes it
  TlsTrust trust;

  // What has come so far.
  bool answered = false;
  bool readFailed = false;
  std::string body;
  std::vector<BodyPiece> pieces;
  std::optional<std::chrono::nanoseconds> serverReceived;
  // From the status callback, which runs on the worker (a synchronous handle's callback
  // runs on the thread of the call that reports).
  std::chrono::nanoseconds sent{0};
  std::chrono::nanoseconds connecting{0};
  std::chrono::nanoseconds roundTrip{0};

  // Under the mutex, by whoever ends the exchange.
  void CloseHandles() {
    InternetSetStatusCallbackW(request, nullptr);
    InternetCloseHandle(request);
    InternetCloseHandle(connection);
    request = connection = nullptr;
  }
};

void CALLBACK OnStatus(HINTERNET /*handle*/, DWORD_PTR context, DWORD status, LPVOID /*info*/,
                       DWORD /*length*/) {
  if (status != INTERNET_STATUS_CONNECTING_TO_SERVER &&
      status != INTERNET_STATUS_CONNECTED_TO_SERVER && status != INTERNET_STATUS_SENDING_REQUEST)
    return;
  auto* transfer = reinterpret_cast<Transfer*>(context);
  const std::chrono::nanoseconds now = SteadyNow();
  const std::lock_guard lock(transfer->mutex);
  if (status == INTERNET_STATUS_CONNECTING_TO_SERVER) {
    transfer->connecting = now;
  } else if (status == INTERNET_STATUS_CONNECTED_TO_SERVER) {
    if (transfer->connecting != std::chrono::nanoseconds::zero())
      transfer->roundTrip =
          std::chrono::floor<std::chrono::microseconds>(now - transfer->connecting);
  } else {
    transfer->sent = now;
  }
}

// The answer's "Time-Received" header; nothing when it has none or it is not an instant.
std::optional<std::chrono::nanoseconds> ReceivedHeader(HINTERNET request) {
  char buffer[128] = {};
  std::copy(kReceivedHeader.begin(), kReceivedHeader.end(), buffer);
  DWORD size = sizeof buffer - 1;
  if (!HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, buffer, &size, nullptr)) return std::nullopt;
  return ParseServiceInstant(std::string_view(buffer, std::min<DWORD>(size, sizeof buffer - 1)));
}

// The worker's part: the request sent, its head, then piece by piece as the bytes come,
// so that the read can end once the body is enough and each piece's arrival is known;
// never more than the limit in all. Returns at the end of the exchange, or at the first
// call that returns after the asker has gone, with the mutex held.
void RunExchange(Transfer& t, std::unique_lock<std::mutex>& lock) {
  const HINTERNET request = t.request;
  // The server's certificate is looked at before a header or a byte of the answer.
  const bool answered =
      HttpSendRequestW(request, kNoCacheHeader, static_cast<DWORD>(-1), nullptr, 0) != FALSE &&
      (!t.https || AnswerTrusted(request, t.trust));
  lock.lock();
  if (t.abandoned || !answered) return;
  t.serverReceived = ReceivedHeader(request);
  t.answered = true;
  std::string buffer;
  while (t.body.size() < t.limit) {
    lock.unlock();
    DWORD available = 0;
    const bool queried = InternetQueryDataAvailable(request, &available, 0, 0) != FALSE;
    buffer.resize(std::min<std::size_t>(available, t.limit - t.body.size()));
    DWORD read = 0;
    const bool readOk =
        queried && (available == 0 || InternetReadFile(request, buffer.data(),
                                                       static_cast<DWORD>(buffer.size()), &read));
    const std::chrono::nanoseconds now = SteadyNow();
    lock.lock();
    if (t.abandoned) return;
    if (!readOk) {
      t.readFailed = true;
      return;
    }
    if (read == 0) return;  // the body has ended
    t.body.append(buffer.data(), read);
    t.pieces.push_back(BodyPiece{t.body.size(), now});
    if (t.complete && t.complete(t.body)) return;
  }
}

}  // namespace

struct InternetSession::Impl {
  InternetHandle handle;
};

InternetSession::InternetSession(const std::string& agent, int32_t accessType) {
  if (accessType != INTERNET_OPEN_TYPE_DIRECT && accessType != INTERNET_OPEN_TYPE_PRECONFIG) return;
  HINTERNET handle =
      InternetOpenW(Widen(agent).c_str(), static_cast<DWORD>(accessType), nullptr, nullptr, 0);
  if (handle != nullptr) m_impl.reset(new Impl{InternetHandle(handle)});
}

InternetSession::~InternetSession() = default;

InternetRequest::InternetRequest(InternetSession& session, const std::string& url,
                                 const InternetTimeouts& timeouts, const TlsTrust& trust,
                                 std::size_t readLimit, const BodyComplete& complete) {
  if (!session) return;
  const auto deadline = std::chrono::steady_clock::now() + timeouts.total;

  const std::wstring wideUrl = Widen(url);
  wchar_t host[256] = {};
  wchar_t path[2048] = {};
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = static_cast<DWORD>(std::size(host));
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = static_cast<DWORD>(std::size(path));
  if (!InternetCrackUrlW(wideUrl.c_str(), 0, 0, &parts)) return;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return;
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  if (https && !TrustHonoured(trust)) return;

  // Neither call reaches the network: the worker's first call does.
  const auto transfer = std::make_shared<Transfer>();
  InternetHandle connection(InternetConnectW(session.m_impl->handle.get(), host, parts.nPort,
                                             nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection) return;
  const DWORD flags = kRequestFlags | (https ? INTERNET_FLAG_SECURE : 0);
  InternetHandle request(HttpOpenRequestW(connection.get(), L"GET", path, nullptr, nullptr, nullptr,
                                          flags, reinterpret_cast<DWORD_PTR>(transfer.get())));
  if (!request) return;
  if (https) {
    // Added to what WinINet has set; a flag it does not take leaves no request.
    DWORD security = 0;
    DWORD size = sizeof security;
    if (!InternetQueryOptionW(request.get(), INTERNET_OPTION_SECURITY_FLAGS, &security, &size))
      return;
    security |= TlsSecurityFlags(trust);
    if (!InternetSetOptionW(request.get(), INTERNET_OPTION_SECURITY_FLAGS, &security,
                            sizeof security))
      return;
  }
  InternetSetStatusCallbackW(request.get(), OnStatus);
  // WinINet's own bounds, which end a worker left behind on Wine.
  SetTimeout(request.get(), INTERNET_OPTION_CONNECT_TIMEOUT, timeouts.connect);
  SetTimeout(request.get(), INTERNET_OPTION_SEND_TIMEOUT, timeouts.total);
  SetTimeout(request.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, timeouts.total);
  transfer->limit = readLimit;
  transfer->complete = std::move(complete);
  transfer->https = https;
  transfer->trust = trust;
  transfer->request = request.Release();
  transfer->connection = connection.Release();

  std::thread([transfer] {
    std::unique_lock lock(transfer->mutex, std::defer_lock);
    RunExchange(*transfer, lock);
    // Done, unless the asker has gone and closed the handles; closed before the asker
    // goes on, which may close the session next.
    if (transfer->abandoned) return;
    transfer->CloseHandles();
    transfer->ended = true;
    transfer->changed.notify_all();
  }).detach();

  std::unique_lock lock(transfer->mutex);
  if (!transfer->changed.wait_until(lock, deadline, [&] { return transfer->ended; })) {
    transfer->abandoned = true;
    transfer->CloseHandles();
  }
  m_answered = transfer->answered;
  m_body = std::move(transfer->body);
  m_pieces = std::move(transfer->pieces);
  // A body cut short after some bytes, by the server or by the bound, keeps them.
  m_readOk = m_answered && (!m_body.empty() || (!transfer->readFailed && !transfer->abandoned));
  m_sent = transfer->sent;
  m_roundTrip = transfer->roundTrip;
  m_serverReceived = transfer->serverReceived;
}

InternetRequest::~InternetRequest() = default;

bool InternetRequest::Read(std::string* bytes) const {
  *bytes = m_body;
  return m_readOk;
}
