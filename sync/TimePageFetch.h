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
  // When the read finished, on the monotonic clock of IClock::MonotonicNow. Set
  // only when Fetched.
  std::chrono::nanoseconds arrival{0};
  // The network's round trip as the connection's set-up measured it (zero when
  // unknown). Set only when Fetched.
  std::chrono::nanoseconds roundTrip{0};
};

class ITimePageSource {
 public:
  virtual ~ITimePageSource() = default;
  virtual TimePage FetchTimePage(int32_t accessType) = 0;
  // The host named in the time page address and in the connect failure message.
  virtual std::u16string HostName() const = 0;
};
