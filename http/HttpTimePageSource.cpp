// SPDX-License-Identifier: MIT
// Fetching the time page: one session, one request, one read of at most 1024 bytes.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "buildconfig/BuildConfig.h"
#include "http/HttpTimePageSource.h"
#include "platform/ServiceInstants.h"
#include "platform/TimePagePath.h"
#include "sync/Stamp.h"

namespace {

constexpr const char* kAgentName = "Pendrel";
constexpr std::size_t kReadSize = 1024;

uint16_t DefaultPort(TimePageScheme scheme) {
  return scheme == TimePageScheme::Https ? 443 : 80;
}

// The build's scheme, "http" or "https" (the build allows no other).
TimePageScheme BuiltScheme() {
  return std::string_view(kTimeServiceScheme) == "https" ? TimePageScheme::Https
                                                         : TimePageScheme::Http;
}

std::string TimePageUrl(TimePageScheme scheme, const std::string& host, uint16_t port) {
  std::string url = scheme == TimePageScheme::Https ? "https://" : "http://";
  // An IPv6 literal needs its brackets in a URL.
  url += host.find(':') == std::string::npos ? host : "[" + host + "]";
  if (port != DefaultPort(scheme)) {
    url += ':';
    url += std::to_string(port);
  }
  url += kTimePagePath;
  return url;
}

// When the piece that completed the stamp came in: the first piece that reaches the
// marker's end, or the last piece where the page holds no marker.
std::chrono::nanoseconds StampArrival(const std::u16string& text,
                                      const std::vector<BodyPiece>& pieces) {
  const size_t end = StampEnd(text);
  if (end != std::u16string::npos) {
    for (const BodyPiece& piece : pieces) {
      if (piece.end >= end) return piece.arrival;
    }
  }
  return pieces.back().arrival;
}

}  // namespace

TimePage FetchedTimePage(std::string_view bytes, const std::vector<BodyPiece>& pieces,
                         std::chrono::nanoseconds roundTrip,
                         std::optional<std::chrono::nanoseconds> serverReceived,
                         std::chrono::nanoseconds sent) {
  TimePage page;
  page.status = FetchStatus::Fetched;
  page.text = PageTextFromBytes(bytes);
  page.arrival = StampArrival(page.text, pieces);
  page.roundTrip = roundTrip;
  // The four instants, when the service said both of its own and we know our sending.
  const std::optional<std::chrono::nanoseconds> serverSent =
      SentInstantIn(bytes, StampEnd(page.text));
  if (serverReceived && serverSent && sent != std::chrono::nanoseconds::zero())
    page.instants = ExchangeInstants{sent, *serverReceived, *serverSent};
  return page;
}

HttpTimePageSource::HttpTimePageSource()
    : HttpTimePageSource(BuiltScheme(), kTimeServiceHost, DefaultPort(BuiltScheme()),
                         TlsTrust{kTimeServicePin, {}}) {}

HttpTimePageSource::HttpTimePageSource(std::string host, uint16_t port, InternetTimeouts timeouts)
    : HttpTimePageSource(TimePageScheme::Http, std::move(host), port, TlsTrust{}, timeouts) {}

HttpTimePageSource::HttpTimePageSource(TimePageScheme scheme, std::string host, uint16_t port,
                                       TlsTrust trust, InternetTimeouts timeouts)
    : m_host(std::move(host)),
      m_timeouts(timeouts),
      m_trust(std::move(trust)),
      m_url(TimePageUrl(scheme, m_host, port)) {}

TimePage HttpTimePageSource::FetchTimePage(int32_t accessType) {
  TimePage page;
  InternetSession session(kAgentName, accessType);
  if (!session) {
    page.status = FetchStatus::SessionFailed;
    return page;
  }
  // Once nothing more can change the stamp, waiting for the rest of the body (a server
  // may hold it open) would only make the page older.
  InternetRequest request(
      session, m_url, m_timeouts, m_trust, kReadSize,
      [](std::string_view body) { return StampSettled(PageTextFromBytes(body)); });
  if (!request) {
    page.status = FetchStatus::ConnectFailed;
    return page;
  }
  std::string bytes;
  if (!request.Read(&bytes) || bytes.empty()) {
    page.status = FetchStatus::ReadFailed;
    return page;
  }
  return FetchedTimePage(bytes, request.Pieces(), request.RoundTrip(), request.ServerReceived(),
                         request.Sent());
}

// Host names are ASCII, so widening byte by byte gives the same text.
std::u16string HttpTimePageSource::HostName() const {
  return PageTextFromBytes(m_host);
}
