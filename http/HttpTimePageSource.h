// SPDX-License-Identifier: MIT
// The time page fetched over HTTP from the time service, through the HTTP client.
#pragma once

#include <cstdint>
#include <string>

#include "http/Internet.h"
#include "sync/TimePageSource.h"

// Each fetch opens a new session with agent name "Pendrel" and the caller's access type,
// asks once for http://<host>[:port]/cgi-bin/timer.pl without any cache, reads at most
// the first 1024 body bytes (no more once nothing more can change the stamp), and closes
// everything again.
class HttpTimePageSource final : public ITimePageSource {
 public:
  // The program's time service: host kTimeServiceHost, port 80, the production
  // time-outs (connect 10 s, whole exchange 30 s).
  HttpTimePageSource();
  // Another server, e.g. a test server on 127.0.0.1.
  HttpTimePageSource(std::string host, uint16_t port, InternetTimeouts timeouts = {});

  TimePage FetchTimePage(int32_t accessType) override;
  std::u16string HostName() const override;

  // The time page address this source asks for.
  const std::string& Url() const { return m_url; }

 private:
  std::string m_host;
  InternetTimeouts m_timeouts;
  std::string m_url;
};
