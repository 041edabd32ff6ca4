// Asking the time service for its time page.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Access types, passed unchanged from the settings to the session.
inline constexpr int32_t INTERNET_OPEN_TYPE_PRECONFIG = 0;  // the system's proxy settings
inline constexpr int32_t INTERNET_OPEN_TYPE_DIRECT = 1;     // no proxy at all

enum class FetchStatus { Fetched, SessionFailed, ConnectFailed, ReadFailed };

struct TimePage {
  FetchStatus status = FetchStatus::SessionFailed;
  std::u16string text;  // one character per body byte, at most 1024; empty unless Fetched
  // When the body bytes that completed the stamp came in (the piece holding the marker's
  // last character; the last piece where the page holds no marker), as the time since the
  // epoch of the monotonic clock of IClock::MonotonicNow (std::chrono::steady_clock).
  // Never later than the fetch's return. Set only when Fetched.
  std::chrono::nanoseconds arrival{0};
  // The network's round trip to the host that answered (the proxy when there is one),
  // the smallest the connection measured, its handshake included: half of it is the
  // answer's way to us. Not negative, to the microsecond; zero when unknown. Set only
  // when Fetched.
  std::chrono::nanoseconds roundTrip{0};
};

class ITimePageSource {
 public:
  virtual ~ITimePageSource() = default;
  virtual TimePage FetchTimePage(int32_t accessType) = 0;
  // The host named in the time page address and in the connect failure message.
  virtual std::u16string HostName() const = 0;
};
