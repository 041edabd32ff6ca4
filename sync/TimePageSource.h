// SPDX-License-Identifier: MIT
// Asking the time service for its time page.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/InternetOpenType.h"

enum class FetchStatus { Fetched, SessionFailed, ConnectFailed, ReadFailed };

// What our own time service says of one exchange beside its page, with the client's
// own instant of the request: with the page's arrival, the four instants NTP takes.
struct ExchangeInstants {
  // The request left us, on the monotonic clock of IClock::MonotonicNow.
  std::chrono::nanoseconds clientSent{0};
  // The service had the whole request, and the page left it: Universal Time since
  // 1970 on the service's clock.
  std::chrono::nanoseconds serviceReceived{0};
  std::chrono::nanoseconds serviceSent{0};
};

struct TimePage {
  FetchStatus status = FetchStatus::SessionFailed;
  // One character per body byte read, at most 1024; the read ends sooner once no more
  // bytes can change the stamp. Empty unless Fetched.
  std::u16string text;
  // When the body bytes that completed the stamp came in (the piece holding the marker's
  // last character; the last piece where the page holds no marker), as the time since the
  // epoch of the monotonic clock of IClock::MonotonicNow (std::chrono::steady_clock).
  // Never later than the fetch's return. Set only when Fetched.
  std::chrono::nanoseconds arrival{0};
  // The network's round trip to the host that answered (the proxy when there is one): the
  // smallest the kernel measured on that connection, its handshake included. Half of it
  // is the answer's time on the network; the moment the program takes to wake up to the
  // bytes is not in it. Not negative, to the microsecond; zero when unknown. Set only
  // when Fetched.
  std::chrono::nanoseconds roundTrip{0};
  // From our own time service, when it said both of its instants for this page;
  // nothing from any other server. Set only when Fetched.
  std::optional<ExchangeInstants> instants;
};

// The window runs a command's fetch on a helper thread (ServedTimePageSource) while its
// own thread serves the event loop and the command waits: FetchTimePage may be called
// from any thread, one call at a time, and must not reach the window, its widgets, the
// log or anything else that belongs to the window's thread. HostName is called on the
// window's thread, never during a fetch.
class ITimePageSource {
 public:
  virtual ~ITimePageSource() = default;
  virtual TimePage FetchTimePage(int32_t accessType) = 0;
  // The host named in the time page address and in the connect failure message.
  virtual std::u16string HostName() const = 0;
};
