// SPDX-License-Identifier: MIT
// Whole requests through the real service: the input goes to it over a loopback
// connection byte for byte, as a client would send it, and what comes back is read
// until the service closes or falls silent for a moment. Whatever the bytes, the
// service answers with an HTTP status line or not at all, and never with the page
// for a target cut by a NUL byte. A page waits for its half second, which is longer
// than an input may take: its answer is left unread, and the service sees the client
// go.
#include <sys/socket.h>
#include <sys/time.h>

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
  bool closed = false;
  const std::string answers = rawhttp::ReadUntilClosed(socket, kMostMs, &closed, kSilenceMs);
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
