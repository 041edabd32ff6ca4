// SPDX-License-Identifier: MIT
// The HTTP client layer over libcurl, with the system's proxy settings read through libproxy.
#include "http/Internet.h"

#include <curl/curl.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <proxy.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/InternetExchange.h"
#include "platform/ArrivalStamp.h"
#include "platform/ServiceInstants.h"

using internet::Exchange;

namespace {

constexpr long kMaxRedirects = 10;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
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

// --- TLS ------------------------------------------------------------------------------

// Whether curl's TLS is the OpenSSL this module was built with, so that the context it
// hands over is one our calls may change. Without it https is never asked: what it
// would trust could not be held to TlsTrust.
bool CurlTlsIsOurs() {
  static const bool ours = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const std::string expected = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
    return info != nullptr && info->ssl_version != nullptr &&
           std::string_view(info->ssl_version).starts_with(expected);
  }();
  return ours;
}

// CURLOPT_SSL_CTX_FUNCTION: a certificate's validity period is not checked. The clock may
// be hours or years off, and that is what SET is about to mend; the chain, the name or the
// pin still decide.
CURLcode OnTlsContext(CURL*, void* context, void*) {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(context));
  if (param == nullptr || X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME) != 1)
    return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

// The protocols a transfer of `url` may use, redirects included: an https URL keeps to
// https, so that nothing falls back to plain HTTP.
const char* WebProtocols(const std::string& url) {
  if (StartsWithNoCase(url, "https://")) return "https";
  return CurlTlsIsOurs() ? "http,https" : "http";
}

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The ways to `url` the system's settings give, in their order and in curl's form: ""
// for a direct connection, else the proxy's URL. Entries curl cannot use are left out;
// empty when libproxy has none that curl can use. libproxy's answer is taken as it
// stands, so curl never second-guesses it from the environment.
std::vector<std::string> RoutesFromList(char** proxies) {
  static constexpr std::array<std::string_view, 7> kUsable = {
      "http://", "https://", "socks://", "socks4://", "socks4a://", "socks5://", "socks5h://"};
  std::vector<std::string> routes;
  for (char** entry = proxies; *entry != nullptr; ++entry) {
    const std::string_view proxy(*entry);
    if (StartsWithNoCase(proxy, "direct://")) {
      routes.emplace_back();
      continue;
    }
    for (std::string_view scheme : kUsable) {
      if (StartsWithNoCase(proxy, scheme)) {
        routes.emplace_back(proxy);
        break;
      }
    }
  }
  return routes;
}

// The system's proxy settings, read through one libproxy factory for the whole process.
//
// The factory is never freed: freeing it unloads libproxy's modules, and the PAC runner's
// JavaScript engine leaves threads and a signal handler behind that then run code no
// longer mapped, so the process dies a moment later. A helper process for each query
// would avoid that as well, but costs about 60 ms a query, where the kept factory costs
// 70 ms once and then about 2 ms with a PAC file (0.06 ms without). libproxy reads the
// settings again at every query; what it keeps is the PAC script, fetched anew when its
// address changes. Queries take turns: libproxy promises nothing for concurrent ones.
class SystemProxySettings {
 public:
  // Makes the factory if there is none yet; false when it cannot be made.
  static bool Ready() {
    const std::lock_guard lock(s_mutex);
    return Factory() != nullptr;
  }

  static std::vector<std::string> RoutesFor(const std::string& url) {
    const std::lock_guard lock(s_mutex);
    pxProxyFactory* factory = Factory();
    if (factory == nullptr) return {};
    const std::unique_ptr<char*, ProxyListFree> proxies(
        px_proxy_factory_get_proxies(factory, url.c_str()));
    if (!proxies) return {};
    return RoutesFromList(proxies.get());
  }

 private:
  // Made at the first need, so a program that never asks pays nothing.
  static pxProxyFactory* Factory() {
    static pxProxyFactory* factory = nullptr;
    if (factory == nullptr) factory = px_proxy_factory_new();
    return factory;
  }

  static inline std::mutex s_mutex;
};

// The smallest round trip the kernel measured on a TCP connection; zero when unknown.
std::chrono::microseconds KernelRoundTrip(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
  // Kernels older than the minimum's field report only the smoothed figure.
  if (length >= offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt &&
      info.tcpi_min_rtt != 0) {
    return std::chrono::microseconds(info.tcpi_min_rtt);
  }
  return std::chrono::microseconds(info.tcpi_rtt);
}

// --- Kernel time stamps ---------------------------------------------------------------
//
// The kernel stamps each segment as it comes in and each send as it goes out; curl
// reads with recv, which drops the stamps, so they are fetched beside it: the arrival
// by peeking at what waits on the socket before curl reads it, the sending from the
// socket's error queue.

// Set before the connection is made, so no numbering of sends (a TCP socket takes that
// only once connected): the request is the last send, and its stamp the last one.
constexpr int kStampFlags =
    kArrivalStampFlags | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
// As much as one read of curl's takes in (its receive buffer, by default), so the
// latest segment it takes is stamped.
constexpr std::size_t kPeekBytes = CURL_MAX_WRITE_SIZE;

// A CLOCK_REALTIME stamp of the kernel's, moved onto the steady clock.
std::chrono::nanoseconds SteadyFromReal(const timespec& stamp) {
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  const auto real = std::chrono::system_clock::now().time_since_epoch();
  const auto at = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
  return steady - (std::chrono::duration_cast<std::chrono::nanoseconds>(real) - at);
}

// When what waits on the socket came in (the latest of it), without taking it.
std::optional<std::chrono::nanoseconds> WaitingArrival(int fd, std::vector<char>& bytes) {
  const PeekedArrival peeked = PeekArrival(fd, bytes.data(), bytes.size());
  if (!peeked.stamp) return std::nullopt;
  return SteadyFromReal(*peeked.stamp);
}

// Bytes that have come in on a TCP connection so far, read or not; nothing when unknown.
std::optional<uint64_t> BytesArrived(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

// Bytes that have come in and were taken by reads so far; nothing when unknown.
std::optional<uint64_t> BytesTaken(int fd) {
  const std::optional<uint64_t> arrived = BytesArrived(fd);
  int waiting = 0;
  if (!arrived || ioctl(fd, SIOCINQ, &waiting) != 0 || waiting < 0) return std::nullopt;
  return *arrived - static_cast<uint64_t>(waiting);
}

// Empties the socket's error queue (it holds only send stamps: a waiting one would
// wake every poll) and keeps the last sending stamp in *sent. A stamp's message has no
// bytes, so a read answers 0 whether or not it found one: what tells is the stamp. A
// few sends' stamps at most are read at a time, the rest on the next turn of the
// transfer's loop. A send later than `answerCame` is not the request's and is dropped:
// over TLS, curl sends its close_notify alert after the answer, as it closes. False when
// a read answered without a stamp: that queue cannot be read (qemu-user's answers 0 with
// nothing, for ever), and once the kernel queues a stamp on it every poll would wake at
// once.
bool TakeSendStamps(int fd, std::chrono::nanoseconds* sent,
                    std::optional<std::chrono::nanoseconds> answerCame = std::nullopt) {
  constexpr int kMostStamps = 16;
  for (int read = 0; read < kMostStamps; ++read) {
    // Zeroed, so an answer that fills nothing in reads as no stamp.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(scm_timestamping)) +
                                  CMSG_SPACE(sizeof(sock_extended_err)) + 64] = {};
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (CurrentStampCalls().receive(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return true;
    const std::optional<timespec> stamp = MessageStamp(message);
    if (!stamp) return false;
    const std::chrono::nanoseconds at = SteadyFromReal(*stamp);
    if (!answerCame || at <= *answerCame) *sent = at;
  }
  return true;
}

// When the final answer's body began to come in; nothing before it has.
std::optional<std::chrono::nanoseconds> AnswerCame(const Exchange& x) {
  if (x.pieces.empty()) return std::nullopt;
  return x.pieces.front().arrival;
}

// The kernel no longer stamps the socket, whose stamps are not read any more.
void StopStamps(int fd) {
  AskForStamps(fd, 0);
}

int OnSocketOpened(void* user, curl_socket_t fd, curlsocktype purpose) {
  // Only a connection the kernel stamps, and whose stamps can be read, is looked at
  // for stamps; on any other the times are the client's own readings, and the request
  // goes on. A fresh socket's error queue is empty, so reading it tells.
  if (purpose != CURLSOCKTYPE_IPCXN || !AskForStamps(fd, kStampFlags)) return CURL_SOCKOPT_OK;
  std::chrono::nanoseconds none{0};
  if (TakeSendStamps(fd, &none)) {
    static_cast<Exchange*>(user)->sockets.push_back(fd);
  } else {
    StopStamps(fd);
  }
  return CURL_SOCKOPT_OK;
}

// Right before curl hands the request to the socket: the sending, until the kernel's
// stamp of it comes.
int OnRequestReady(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->sent = std::chrono::steady_clock::now().time_since_epoch();
  return CURL_PREREQFUNC_OK;
}

// Before curl reads: the kernel's stamp of what waits on the transfer's connections (the
// latest of it), with how many bytes had come in on that connection just before, and
// the send stamps that have come meanwhile. With nothing waiting the stamp before
// stands: it may be of bytes curl has read and not yet handed over.
void NoteWaiting(Exchange& x) {
  if (x.sockets.empty()) return;
  x.peekBuffer.resize(kPeekBytes);
  std::optional<std::chrono::nanoseconds> latest;
  for (std::size_t i = 0; i < x.sockets.size();) {
    const int fd = x.sockets[i];
    if (!TakeSendStamps(fd, &x.sent, AnswerCame(x))) {
      StopStamps(fd);
      x.sockets.erase(x.sockets.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const std::optional<uint64_t> arrived = BytesArrived(fd);
    const auto arrival = arrived ? WaitingArrival(fd, x.peekBuffer) : std::nullopt;
    if (arrival && (!latest || *arrival > *latest)) {
      latest = arrival;
      x.stampedFd = fd;
      x.stampedBytes = *arrived;
    }
    ++i;
  }
  if (latest) x.waitingArrival = latest;
}

// Once curl has read: the stamp holds for what it took only if every byte taken had
// come in before the stamp was read; curl may have read again meanwhile.
void CheckWaiting(Exchange& x) {
  if (!x.waitingArrival) return;
  const bool open = std::find(x.sockets.begin(), x.sockets.end(), x.stampedFd) != x.sockets.end();
  const std::optional<uint64_t> taken = open ? BytesTaken(x.stampedFd) : std::nullopt;
  if (!taken || *taken > x.stampedBytes) x.waitingArrival.reset();
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  if (user != nullptr) {
    Exchange& x = *static_cast<Exchange*>(user);
    x.roundTrip = KernelRoundTrip(fd);
    if (std::erase(x.sockets, fd) != 0) TakeSendStamps(fd, &x.sent, AnswerCame(x));
  }
  return close(fd);
}

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// As curl_easy_perform, but the kernel's stamps of what waits on the connection are
// taken each time before curl reads it.
CURLcode Perform(CURL* easy, Exchange& x) {
  constexpr int kMostWaitMs = 1000;  // curl's own deadlines cut any wait shorter
  const std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLMcode status = CURLM_OK;
  int running = 1;
  while (status == CURLM_OK) {
    NoteWaiting(x);
    status = curl_multi_perform(multi.get(), &running);
    if (status != CURLM_OK || running == 0) break;
    status = curl_multi_poll(multi.get(), nullptr, 0, kMostWaitMs, nullptr);
  }
  CURLcode result = status == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

std::optional<HeaderList> MakeHeaderList(std::initializer_list<const char*> lines) {
  HeaderList list;
  for (const char* line : lines) {
    curl_slist* longer = curl_slist_append(list.get(), line);
    if (longer == nullptr) return std::nullopt;
    // The longer list begins with the one held: it is freed with it.
    (void)list.release();
    list.reset(longer);
  }
  return list;
}

long Milliseconds(std::chrono::milliseconds span) {
  // 0 would mean "no limit" to curl.
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(span.count(), 1));
}

// True when a transfer ended without reaching its far end (the proxy, or the server
// when direct), so that the next way the settings give may carry the request. Anything
// heard back, an error page or a redirect included, is an answer and ends the search;
// so does a time-out, as the next try would have no more time than what is left.
bool NeverReached(CURLcode result, const Exchange& x) {
  if (x.heard) return false;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:  // a SOCKS proxy that refused the handshake or the connection
      return true;
    default:
      return false;
  }
}

// Whom the handle's TLS connections trust, from here on. Nothing to set where curl's TLS
// is not ours: https is then never asked (WebProtocols).
bool SetTrust(CURL* easy, const TlsTrust& trust, const std::optional<std::string>& defaultCaFile) {
  if (!CurlTlsIsOurs()) return true;
  // With pinned keys, the key is the check (curl's pinning without a CA): a self-signed
  // certificate of the service's own key passes, a chain to any CA with another key fails.
  const bool pinned = !trust.pinnedKeys.empty();
  const char* caFile = nullptr;
  if (!trust.caFile.empty()) {
    caFile = trust.caFile.c_str();
  } else if (defaultCaFile) {
    caFile = defaultCaFile->c_str();
  }
  return curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnTlsContext) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, pinned ? 0L : 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, pinned ? 0L : 2L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY,
                          pinned ? trust.pinnedKeys.c_str() : nullptr) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CAINFO, caFile) == CURLE_OK;
}

// One transfer of `url` by `proxy` ("" for direct) on the session's handle, within the
// given bounds; what it saw is left in `x`. CURLE_FAILED_INIT when it could not be set up.
CURLcode Transfer(CURL* easy, const std::string& url, const std::string& agent,
                  const std::string& proxy, const HeaderList& headers,
                  const HeaderList& proxyHeaders, const TlsTrust& trust,
                  const std::optional<std::string>& defaultCaFile,
                  std::chrono::milliseconds connect, std::chrono::milliseconds total, Exchange& x) {
  const char* protocols = WebProtocols(url);
  const bool set =
      SetTrust(easy, trust, defaultCaFile) &&
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxyHeaders.get()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      // Always set, so curl never reads the proxy variables of the environment itself.
      curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "") == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(connect)) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Milliseconds(total)) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, internet::OnHeaderLine) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, internet::OnBodyBytes) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &x) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &x) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnRequestReady) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, &x) == CURLE_OK;
  const CURLcode result = set ? Perform(easy, x) : CURLE_FAILED_INIT;

  // The header lists and the exchange go with the caller; the handle must not keep them.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXYHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
  return result;
}

}  // namespace

namespace internet {

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  Exchange& x = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (x.answered) return length;  // trailers
  x.heard = true;
  if (StartsWithNoCase(line, "HTTP/")) {
    x.hasLocation = false;
    x.serverReceived.reset();
  } else if (StartsWithNoCase(line, "Location:")) {
    x.hasLocation = !IsBlank(line.substr(9));
  } else if (StartsWithNoCase(line, kReceivedHeader) && line.size() > kReceivedHeader.size() &&
             line[kReceivedHeader.size()] == ':') {
    x.serverReceived = ParseServiceInstant(line.substr(kReceivedHeader.size() + 1));
  } else if (line == "\r\n" || line == "\n") {
    const long code = x.responseCode ? x.responseCode() : 0;
    // An interim answer (1xx) and a redirect that curl goes on to follow (any 3xx with a
    // target) are not the answer yet.
    x.answered = code >= 200 && !(code >= 300 && code < 400 && x.hasLocation);
    // The body may be read before curl returns to the transfer's loop.
    NoteWaiting(x);
  }
  return length;
}

size_t TakeBodyBytes(char* data, size_t size, size_t count, Exchange& x,
                     std::chrono::nanoseconds now) {
  const size_t length = size * count;
  if (!x.answered || length == 0) return length;  // never part of the page
  try {
    const size_t take = std::min(length, x.limit - x.body.size());
    x.body.append(data, take);
    // The kernel's stamp is of what waited when curl read; never later than now.
    const auto arrival = x.waitingArrival ? std::min(*x.waitingArrival, now) : now;
    x.pieces.push_back({x.body.size(), arrival});
    const bool enough = x.body.size() >= x.limit || (*x.complete && (*x.complete)(x.body));
    if (!enough) return length;
    // The one read is complete; the rest of the body is never fetched.
    x.done = true;
  } catch (...) {
    // Never through curl's frames: it is thrown again once the transfer has stopped.
    x.error = std::current_exception();
  }
  return CURL_WRITEFUNC_ERROR;
}

size_t OnBodyBytes(char* data, size_t size, size_t count, void* user) {
  // First of all, so that the time is the bytes' and not our work's.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  Exchange& x = *static_cast<Exchange*>(user);
  CheckWaiting(x);
  const size_t taken = TakeBodyBytes(data, size, count, x, now);
  // curl may read again before it returns to the transfer's loop.
  NoteWaiting(x);
  return taken;
}

}  // namespace internet

struct InternetSession::Impl {
  std::unique_ptr<CURL, EasyCleanup> easy;
  bool systemProxies = false;
  std::string agent;
  // curl's own CA file (the system's store), put back after a request that named another.
  std::optional<std::string> defaultCaFile;
};

InternetSession::InternetSession(const std::string& agent, int32_t accessType) {
  if (accessType != INTERNET_OPEN_TYPE_DIRECT && accessType != INTERNET_OPEN_TYPE_PRECONFIG) return;
  if (!CurlReady()) return;
  auto impl = std::make_unique<Impl>();
  impl->easy.reset(curl_easy_init());
  if (!impl->easy) return;
  if (accessType == INTERNET_OPEN_TYPE_PRECONFIG) {
    if (!SystemProxySettings::Ready()) return;
    impl->systemProxies = true;
  }
  impl->agent = agent;
  char* caFile = nullptr;
  if (curl_easy_getinfo(impl->easy.get(), CURLINFO_CAINFO, &caFile) == CURLE_OK &&
      caFile != nullptr) {
    impl->defaultCaFile = caFile;
  }
  m_impl = std::move(impl);
}

InternetSession::~InternetSession() = default;

InternetRequest::InternetRequest(InternetSession& session, const std::string& url,
                                 const InternetTimeouts& timeouts, const TlsTrust& trust,
                                 std::size_t readLimit, const BodyComplete& complete) {
  InternetSession::Impl* s = session.m_impl.get();
  if (s == nullptr) return;

  const std::vector<std::string> routes =
      s->systemProxies ? SystemProxySettings::RoutesFor(url) : std::vector<std::string>{""};
  if (routes.empty()) return;

  // A header named without a value keeps curl from sending its own of that name.
  const std::optional<HeaderList> headers =
      MakeHeaderList({"Cache-Control: no-cache", "Pragma: no-cache", "Accept:"});
  const std::optional<HeaderList> proxyHeaders = MakeHeaderList({"Proxy-Connection:"});
  if (!headers || !proxyHeaders) return;

  // The ways are tried in order until one is reached, as the desktop's own programs do;
  // all of them share the request's bounds, counted from the first try.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto spent = std::chrono::steady_clock::now() - start;
    const auto connect = std::chrono::ceil<std::chrono::milliseconds>(timeouts.connect - spent);
    const auto total = std::chrono::ceil<std::chrono::milliseconds>(timeouts.total - spent);
    if (i > 0 && (connect <= std::chrono::milliseconds::zero() ||
                  total <= std::chrono::milliseconds::zero())) {
      return;
    }
    Exchange x;
    CURL* easy = s->easy.get();
    x.responseCode = [easy] {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      return code;
    };
    x.limit = readLimit;
    x.complete = &complete;
    const CURLcode result = Transfer(s->easy.get(), url, s->agent, routes[i], *headers,
                                     *proxyHeaders, trust, s->defaultCaFile, connect, total, x);
    if (x.error) std::rethrow_exception(x.error);
    if (result == CURLE_FAILED_INIT) return;
    if (!x.answered) {
      if (NeverReached(result, x)) continue;
      return;
    }
    m_answered = true;
    m_readOk = result == CURLE_OK || (result == CURLE_WRITE_ERROR && x.done) || !x.body.empty();
    if (m_readOk) {
      m_body = std::move(x.body);
      m_pieces = std::move(x.pieces);
    }
    m_roundTrip = x.roundTrip;
    m_sent = x.sent;
    m_serverReceived = x.serverReceived;
    return;
  }
}

InternetRequest::~InternetRequest() = default;

bool InternetRequest::Read(std::string* bytes) const {
  if (!m_answered || !m_readOk) return false;
  *bytes = m_body;
  return true;
}
