// The HTTP client layer over libcurl, with the system's proxy settings read through libproxy.
#include "platform/Internet.h"

#include <curl/curl.h>
#include <proxy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>

namespace {

constexpr int32_t kPreconfig = 0;  // the system's proxy settings
constexpr int32_t kDirect = 1;     // no proxy
constexpr long kMaxRedirects = 10;
constexpr const char* kWebProtocols = "http,https";

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct ProxyFactoryFree {
  void operator()(pxProxyFactory* factory) const { px_proxy_factory_free(factory); }
};
struct ProxyListFree {
  void operator()(char** proxies) const { px_proxy_factory_free_proxies(proxies); }
};

// Once per process and thread-safe; libcurl is never cleaned up again, so no handle can
// outlive it.
bool CurlReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The proxy the system's settings give for `url`, in curl's form: "" for a direct
// connection, nothing when libproxy has no answer or none that curl can use. libproxy's
// answer is taken as it stands, so curl never second-guesses it from the environment.
std::optional<std::string> ProxyFor(pxProxyFactory* factory, const std::string& url) {
  const std::unique_ptr<char*, ProxyListFree> proxies(
      px_proxy_factory_get_proxies(factory, url.c_str()));
  if (!proxies) return std::nullopt;
  static constexpr std::array<std::string_view, 7> kUsable = {
      "http://", "https://", "socks://", "socks4://", "socks4a://", "socks5://", "socks5h://"};
  for (char** entry = proxies.get(); *entry != nullptr; ++entry) {
    const std::string_view proxy(*entry);
    if (StartsWithNoCase(proxy, "direct://")) return std::string();
    for (std::string_view scheme : kUsable) {
      if (StartsWithNoCase(proxy, scheme)) return std::string(proxy);
    }
  }
  return std::nullopt;
}

// What one transfer has seen so far; shared with curl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  std::size_t limit = 0;
  bool answered = false;     // the final answer's headers are complete
  bool hasLocation = false;  // the answer being received names a redirect target
  bool full = false;         // `limit` body bytes are in
  std::string body;
};

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  Exchange& x = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (x.answered) return length;  // trailers
  if (StartsWithNoCase(line, "HTTP/")) {
    x.hasLocation = false;
  } else if (StartsWithNoCase(line, "Location:")) {
    x.hasLocation = !IsBlank(line.substr(9));
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim answer (1xx) and a redirect that curl goes on to follow (any 3xx with a
    // target) are not the answer yet.
    x.answered = code >= 200 && !(code >= 300 && code < 400 && x.hasLocation);
  }
  return length;
}

size_t OnBodyBytes(char* data, size_t size, size_t count, void* user) {
  Exchange& x = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (!x.answered) return length;  // never part of the page
  const size_t take = std::min(length, x.limit - x.body.size());
  x.body.append(data, take);
  if (x.body.size() < x.limit) return length;
  // The one read is complete; the rest of the body is never fetched.
  x.full = true;
  return CURL_WRITEFUNC_ERROR;
}

long Milliseconds(std::chrono::milliseconds span) {
  // 0 would mean "no limit" to curl.
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(span.count(), 1));
}

}  // namespace

struct InternetSession::Impl {
  std::unique_ptr<CURL, EasyCleanup> easy;
  std::unique_ptr<pxProxyFactory, ProxyFactoryFree> proxies;  // only for the system's settings
  std::string agent;
};

InternetSession::InternetSession(const std::string& agent, int32_t accessType) {
  if (accessType != kDirect && accessType != kPreconfig) return;
  if (!CurlReady()) return;
  auto impl = std::make_unique<Impl>();
  impl->easy.reset(curl_easy_init());
  if (!impl->easy) return;
  if (accessType == kPreconfig) {
    // A fresh factory per session: the settings are read anew for every command.
    impl->proxies.reset(px_proxy_factory_new());
    if (!impl->proxies) return;
  }
  impl->agent = agent;
  m_impl = std::move(impl);
}

InternetSession::~InternetSession() = default;

InternetRequest::InternetRequest(InternetSession& session, const std::string& url,
                                 const InternetTimeouts& timeouts, std::size_t readLimit) {
  InternetSession::Impl* s = session.m_impl.get();
  if (s == nullptr) return;
  CURL* easy = s->easy.get();

  const std::optional<std::string> proxy =
      s->proxies ? ProxyFor(s->proxies.get(), url) : std::optional<std::string>("");
  if (!proxy) return;

  std::unique_ptr<curl_slist, HeaderListFree> headers;
  for (const char* header : {"Cache-Control: no-cache", "Pragma: no-cache"}) {
    curl_slist* longer = curl_slist_append(headers.get(), header);
    if (longer == nullptr) return;
    headers.release();
    headers.reset(longer);
  }

  Exchange x;
  x.easy = easy;
  x.limit = readLimit;
  const bool set =
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_USERAGENT, s->agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      // Always set, so curl never reads the proxy variables of the environment itself.
      curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "") == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kWebProtocols) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kWebProtocols) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(timeouts.connect)) ==
          CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Milliseconds(timeouts.total)) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBodyBytes) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x) == CURLE_OK;
  const CURLcode result = set ? curl_easy_perform(easy) : CURLE_FAILED_INIT;
  m_arrival = std::chrono::steady_clock::now().time_since_epoch();

  // The header list and the exchange go with this frame; the handle must not keep them.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);

  if (!set || !x.answered) return;
  m_answered = true;
  m_readOk = result == CURLE_OK || (result == CURLE_WRITE_ERROR && x.full) || !x.body.empty();
  if (m_readOk) m_body = std::move(x.body);

  curl_off_t connected = 0;
  curl_off_t resolved = 0;
  if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
      curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &resolved) == CURLE_OK &&
      connected > resolved) {
    m_connectTime = std::chrono::microseconds(connected - resolved);
  }
}

InternetRequest::~InternetRequest() = default;

bool InternetRequest::Read(std::string* bytes) const {
  if (!m_answered || !m_readOk) return false;
  *bytes = m_body;
  return true;
}
