// Whole requests through the real service: the input goes to it over a loopback
// connection byte for byte, as a client would send it, and what comes back is read
// until the service closes or falls silent for a moment. Whatever the bytes, the
// service answers with an HTTP status line or not at all, and never with the page
// for a target cut by a NUL byte. A page waits for its half second, which is longer
// than an input may take: its answer is left unread, and the service sees the client
// go.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "timed/Listener.h"
#include "timed/RawHttp.h"
#include "timed/TimeService.h"

namespace {

constexpr int kSilenceMs = 20;  // no more bytes this long after the last: done
constexpr int kMostMs = 200;    // and at most this long in all

TimeService& Service() {
  static TimeService service([] {
    TimeServiceOptions options;
    options.logErrors = false;
    options.idleTimeoutSeconds = 2;
    options.requestDeadlineSeconds = 2;
    options.perAddressLimit = 0;
    options.threads = 2;
    return options;
  }());
  static const bool started = [] {
    std::string error;
    UniqueFd listener = OpenListener({"127.0.0.1", 0}, 1024, &error);
    if (!listener.Valid() || !service.Start(std::move(listener), &error)) {
      std::fprintf(stderr, "fuzz-time-service: %s\n", error.c_str());
      std::abort();
    }
    return true;
  }();
  (void)started;
  return service;
}

// What the service sent back on socket, until it closed or fell silent.
std::string Answers(const rawhttp::Socket& socket) {
  std::string data;
  const double end = rawhttp::Seconds(rawhttp::RealNow()) + kMostMs / 1000.0;
  for (;;) {
    const int left = static_cast<int>((end - rawhttp::Seconds(rawhttp::RealNow())) * 1000);
    if (left <= 0) return data;
    pollfd ready{socket.Get(), POLLIN, 0};
    if (::poll(&ready, 1, std::min(left, kSilenceMs)) <= 0) return data;
    char buffer[4096];
    const ssize_t got = ::recv(socket.Get(), buffer, sizeof buffer, 0);
    if (got <= 0) return data;
    data.append(buffer, static_cast<size_t>(got));
  }
}

// A request line whose target holds a NUL byte, in the first line of input.
bool FirstTargetHoldsNul(std::string_view input) {
  const std::string_view line = input.substr(0, input.find('\n'));
  const size_t target = line.find(' ');
  const size_t version = line.rfind(" HTTP/");
  return target != std::string_view::npos && version != std::string_view::npos &&
         version > target && line.substr(target, version - target).find('\0') != line.npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TimeService& service = Service();
  const rawhttp::Socket socket = rawhttp::Connect(service.Port());
  if (!socket.Valid()) return 0;
  // A service that stops reading (a body it refuses) must not stall the input.
  const timeval most{0, kMostMs * 1000};
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &most, sizeof most);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  rawhttp::SendAll(socket, input);
  const std::string answers = Answers(socket);
  if (!answers.empty() && answers.rfind("HTTP/1.", 0) != 0) {
    std::fprintf(stderr, "fuzz-time-service: not an HTTP answer: %.80s\n", answers.c_str());
    std::abort();
  }
  if (FirstTargetHoldsNul(input) && answers.find(" UTC<") != std::string::npos) {
    std::fprintf(stderr, "fuzz-time-service: the page for a target cut by a NUL byte\n");
    std::abort();
  }
  return 0;
}
