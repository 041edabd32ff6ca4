// SPDX-License-Identifier: MIT
// What one transfer of the HTTP client has seen so far, and the two callbacks through
// which libcurl hands it the answer's header lines and body bytes. Internal to the
// client (http/Internet.cpp); declared here so that they can be driven without a
// network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/Internet.h"

namespace internet {

// Times on std::chrono::steady_clock (time since its epoch) unless said otherwise.
struct Exchange {
  // The status code of the answer whose header lines are coming in (curl's reading of
  // its status line); 0 while unknown.
  std::function<long()> responseCode;
  std::size_t limit = 0;
  const BodyComplete* complete = nullptr;
  bool heard = false;        // a header line came, of any answer
  bool answered = false;     // the final answer's headers are complete
  bool hasLocation = false;  // the answer being received names a redirect target
  bool done = false;         // the read has all it takes: `limit` bytes, or `complete` said so
  std::string body;
  std::vector<BodyPiece> pieces;
  // What the final answer's "Time-Received" header said: Universal Time since 1970 on
  // the server's clock. Only the answer being received counts.
  std::optional<std::chrono::nanoseconds> serverReceived;
  // When the bytes waiting on the connection came in, as the kernel stamped them:
  // the latest arrival among what the next read takes. Nothing when the kernel gave
  // no stamp; the callback's own reading of the clock stands in then.
  std::optional<std::chrono::nanoseconds> waitingArrival;
  int stampedFd = -1;         // the connection of that stamp
  uint64_t stampedBytes = 0;  // the bytes that had come in on it just before the stamp was read
  std::vector<char> peekBuffer;
  // When the request last left: the kernel's stamp of its sending where the socket
  // gives one, else the moment right before curl sent it. Zero when unknown.
  std::chrono::nanoseconds sent{0};
  // Of the connection closed last: the final answer's, as each earlier one (a redirect's,
  // or the loser of a race of addresses) is closed before it.
  std::chrono::microseconds roundTrip{0};
  // The transfer's open connections whose stamps the kernel granted; the others are
  // never looked at for stamps.
  std::vector<int> sockets;
  std::exception_ptr error;  // what a callback of ours threw
};

// CURLOPT_HEADERFUNCTION: one header line of any answer, its line end included. At the
// end of the final answer's head it notes the kernel's stamp of what waits on the
// transfer's connections (none without connections).
std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* exchange);

// CURLOPT_WRITEFUNCTION: body bytes. Takes at most the read limit of the final answer's
// body, and ends the transfer (returns something other than size * count) once the read
// has all it takes. `now` is when the bytes reached the callback; a piece's arrival is
// exchange.waitingArrival where that is earlier. OnBodyBytes reads the clock itself, and
// first drops a stamp that does not cover the bytes read, then notes the next one.
std::size_t TakeBodyBytes(char* data, std::size_t size, std::size_t count, Exchange& exchange,
                          std::chrono::nanoseconds now);
std::size_t OnBodyBytes(char* data, std::size_t size, std::size_t count, void* exchange);

}  // namespace internet
