// SPDX-License-Identifier: MIT
// The HTTP client layer over WinINet: InternetOpenW, InternetOpenUrlW, reads until the
// body is enough, InternetCloseHandle on every handle. Synchronous; no status callback.
//
// Where WinINet bounds less than the contract of Internet.h: there is no bound on the
// whole exchange, so the connect time-out bounds the connection and the rest of `total`
// bounds each wait for a send or a receive; the proxy for access type 0 is the one the
// system's internet settings name; the round trip is not known (zero); WinINet adds an
// "Accept: */*" of its own.
#include "http/Internet.h"

// After the header above: WinINet's macros of the same names as the access types there.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <string>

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

// An internet handle, closed when the object goes.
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

 private:
  HINTERNET m_handle;
};

void SetTimeout(HINTERNET handle, DWORD option, std::chrono::milliseconds timeout) {
  DWORD ms = static_cast<DWORD>(std::max<int64_t>(1, timeout.count()));
  InternetSetOptionW(handle, option, &ms, sizeof ms);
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
                                 const InternetTimeouts& timeouts, std::size_t readLimit,
                                 const BodyComplete& complete) {
  if (!session) return;
  const HINTERNET sessionHandle = session.m_impl->handle.get();
  const std::chrono::nanoseconds start = SteadyNow();
  SetTimeout(sessionHandle, INTERNET_OPTION_CONNECT_TIMEOUT, timeouts.connect);
  SetTimeout(sessionHandle, INTERNET_OPTION_SEND_TIMEOUT, timeouts.total);
  SetTimeout(sessionHandle, INTERNET_OPTION_RECEIVE_TIMEOUT, timeouts.total);

  const InternetHandle request(InternetOpenUrlW(sessionHandle, Widen(url).c_str(), kNoCacheHeader,
                                                static_cast<DWORD>(-1), kRequestFlags, 0));
  if (!request) return;
  m_answered = true;

  // Piece by piece as the bytes come, so that the read can end once the body is enough
  // and each piece's arrival is known; never more than readLimit bytes in all.
  m_readOk = true;
  std::string buffer;
  while (m_body.size() < readLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeouts.total -
                                                                            (SteadyNow() - start));
    if (left.count() <= 0) {
      m_readOk = !m_body.empty();
      break;
    }
    SetTimeout(request.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, left);
    DWORD available = 0;
    if (!InternetQueryDataAvailable(request.get(), &available, 0, 0)) {
      m_readOk = !m_body.empty();
      break;
    }
    if (available == 0) break;  // the body has ended
    buffer.resize(std::min<std::size_t>(available, readLimit - m_body.size()));
    DWORD read = 0;
    if (!InternetReadFile(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
      m_readOk = !m_body.empty();
      break;
    }
    if (read == 0) break;
    m_body.append(buffer.data(), read);
    m_pieces.push_back(BodyPiece{m_body.size(), SteadyNow()});
    if (complete && complete(m_body)) break;
  }
}

InternetRequest::~InternetRequest() = default;

bool InternetRequest::Read(std::string* bytes) const {
  *bytes = m_body;
  return m_readOk;
}
