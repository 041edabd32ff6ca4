// SPDX-License-Identifier: MIT
// HTTP client layer: an internet session, one request for a URL, one read, then closing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/InternetOpenType.h"

// Bounds of one request, both counted from its start, whatever number of proxies it
// tries. A silent server ends the request once either is spent, so nothing waits longer
// than `total`.
struct InternetTimeouts {
  std::chrono::milliseconds connect{10'000};  // to set up the connection (TCP, and TLS for https)
  std::chrono::milliseconds total{30'000};    // for the whole exchange, redirects included
};

// Whom an https request trusts. By default the system's trust store checks the chain
// and the host name. With pinned keys, the pin is the only check: the server's public key
// must be one of them, whoever signed its certificate (a self-signed one as well), and
// its name and chain are not looked at. A certificate's validity period is never checked
// (the clock may be what is wrong). A plain http request does not look at it.
struct TlsTrust {
  // curl's form, "sha256//<base64 of the key's SHA-256>", several joined by ';'; empty
  // for none.
  std::string pinnedKeys;
  // A file of PEM certificates that stands in for the system's bundle of CAs; empty for
  // the system's store. For tests: the program itself always trusts the system's store.
  // Linux only: WinINet takes no CA file, and an https request given one is not made.
  std::string caFile;
};

// An open internet session; closed (and its handles released) when the object goes.
// Access type 1 connects directly, whatever the environment says about proxies; access
// type 0 uses the proxies the system's settings name for each URL (environment, desktop
// settings, PAC), as they are at the request: in their order, the first one that can be
// reached (or, for an entry DIRECT, the server) carries the request. Any other access
// type is not supported and gives a session that is not open. Sessions may live on
// several threads at once.
class InternetSession {
 public:
  InternetSession(const std::string& agent, int32_t accessType);
  ~InternetSession();
  InternetSession(const InternetSession&) = delete;
  InternetSession& operator=(const InternetSession&) = delete;

  // True when the session opened.
  explicit operator bool() const { return m_impl != nullptr; }

 private:
  friend class InternetRequest;
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// One piece of an answer's body as it came off the connection.
struct BodyPiece {
  std::size_t end = 0;  // body bytes in so far, this piece included
  // When the piece came in, on std::chrono::steady_clock (time since its epoch): the
  // kernel's stamp of its arrival where the socket gives one, else the moment the
  // client took it.
  std::chrono::nanoseconds arrival{0};
};

// Whether the body so far (at most the read limit) already holds all that the caller will
// take from it; the read then ends without waiting for more.
using BodyComplete = std::function<bool(std::string_view body)>;

// One request for an http or https URL on an open session, with the no-cache request
// headers ("Cache-Control: no-cache", "Pragma: no-cache") and the session's agent name,
// and no other header beyond the Host (none of curl's own, directly or through a proxy;
// https through a proxy by CONNECT). Redirects are followed, at most 10 and only to http
// or https (from an https URL, to https only). The constructor blocks
// until the final answer's headers have arrived and the first `readLimit` bytes of its
// body are in (the rest is never read), or `complete` says the body so far is enough, or
// the body ended sooner, or the exchange failed or ran out of time. Nothing is kept or
// cached between requests.
class InternetRequest {
 public:
  // An https URL trusts the system's store.
  InternetRequest(InternetSession& session, const std::string& url,
                  const InternetTimeouts& timeouts, std::size_t readLimit,
                  const BodyComplete& complete = nullptr)
      : InternetRequest(session, url, timeouts, TlsTrust{}, readLimit, complete) {}
  // The same with whom an https URL trusts. An https URL is asked over TLS only, and
  // redirected only to https: never over plain HTTP. Every TLS failure (the name, the
  // chain, the pin, the handshake, a server that answers in plain HTTP) is no answer.
  InternetRequest(InternetSession& session, const std::string& url,
                  const InternetTimeouts& timeouts, const TlsTrust& trust, std::size_t readLimit,
                  const BodyComplete& complete = nullptr);
  ~InternetRequest();
  InternetRequest(const InternetRequest&) = delete;
  InternetRequest& operator=(const InternetRequest&) = delete;

  // True when the final answer's headers arrived (whatever its status, a proxy's error
  // page included). False when no answer came: no connection by any way the settings
  // give, host or proxy not found, no usable proxy, refused or too many redirects, or
  // the time ran out first.
  explicit operator bool() const { return m_answered; }

  // The one read: the body bytes received, at most readLimit, as they came. False when
  // the read failed: the answer broke off or stalled before a single body byte. An
  // empty body reads as true with no bytes. A body cut short after some bytes reads as
  // true with those bytes.
  bool Read(std::string* bytes) const;

  // How the bytes of Read came in, in order; the last piece ends where they end. Empty
  // when Read fails or has no bytes.
  const std::vector<BodyPiece>& Pieces() const { return m_pieces; }

  // The network's round trip to the final answer's peer (the proxy when there is one):
  // the smallest the kernel measured on that connection, its handshake included, to the
  // microsecond; zero when unknown.
  std::chrono::nanoseconds RoundTrip() const { return m_roundTrip; }

  // When the final request left this machine, on std::chrono::steady_clock: the kernel's
  // stamp of its sending where the socket gives one, else the moment right before it was
  // handed to the socket. Zero when unknown.
  std::chrono::nanoseconds Sent() const { return m_sent; }

  // What the final answer's "Time-Received" header said (our time service's instant of
  // the request, Universal Time since 1970 on its clock); nothing when it had none.
  std::optional<std::chrono::nanoseconds> ServerReceived() const { return m_serverReceived; }

 private:
  bool m_answered = false;
  bool m_readOk = false;
  std::string m_body;
  std::vector<BodyPiece> m_pieces;
  std::chrono::nanoseconds m_roundTrip{0};
  std::chrono::nanoseconds m_sent{0};
  std::optional<std::chrono::nanoseconds> m_serverReceived;
};
