// SPDX-License-Identifier: MIT
// The time page fetched over HTTP from the time service, through the HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Internet.h"
#include "sync/TimePageSource.h"

// The scheme of the time page address; its default port is 80 for http, 443 for https.
enum class TimePageScheme { Http, Https };

// Each fetch opens a new session with agent name "Pendrel" and the caller's access type,
// asks once for <scheme>://<host>[:port]/cgi-bin/timer.pl without any cache, reads at
// most the first 1024 body bytes (no more once nothing more can change the stamp), and
// closes everything again. Over https, a server the trust refuses is a failed connection.
class HttpTimePageSource final : public ITimePageSource {
 public:
  // The program's time service: scheme kTimeServiceScheme on its default port, host
  // kTimeServiceHost, over https the keys kTimeServicePin or else the system's trust
  // store, the production time-outs (connect 10 s, whole exchange 30 s).
  HttpTimePageSource();
  // Another server over http, e.g. a test server on 127.0.0.1.
  HttpTimePageSource(std::string host, uint16_t port, InternetTimeouts timeouts = {});
  // Another server over either scheme, trusted as `trust` says when it is https.
  HttpTimePageSource(TimePageScheme scheme, std::string host, uint16_t port, TlsTrust trust,
                     InternetTimeouts timeouts = {});

  TimePage FetchTimePage(int32_t accessType) override;
  std::u16string HostName() const override;

  // The time page address this source asks for.
  const std::string& Url() const { return m_url; }

 private:
  std::string m_host;
  InternetTimeouts m_timeouts;
  TlsTrust m_trust;
  std::string m_url;
};

// The page of a read that fetched `bytes` (not empty) in `pieces`: its text, the arrival
// of the piece that completed the stamp, the connection's round trip, and the four
// instants where the service said both of its own ("Time-Received", the sent marker)
// and `sent`, the request's leaving on our clock, is known (not zero).
TimePage FetchedTimePage(std::string_view bytes, const std::vector<BodyPiece>& pieces,
                         std::chrono::nanoseconds roundTrip,
                         std::optional<std::chrono::nanoseconds> serverReceived,
                         std::chrono::nanoseconds sent);
