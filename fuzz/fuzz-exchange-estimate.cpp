// SPDX-License-Identifier: MIT
// A whole answer, head and body, through the HTTP client's callbacks and the making of
// its page into the estimate SET moves the clock by: whatever the service writes,
// "Time-Received" and the sent marker included, the page is taken no further past its
// stamp than the stamp's second and half the exchange (or the round trip) allow. The
// input:
//   4 bytes   the exchange as our clock timed it, microseconds, little-endian
//   1 byte    the connection's round trip, in units of 100 microseconds
//   1 byte    the size of the body's pieces as they come in, less one
//   the rest  the answer: header lines up to the blank one, then the body
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/StatusLine.h"
#include "http/HttpTimePageSource.h"
#include "http/InternetExchange.h"
#include "sync/ExchangeEstimate.h"
#include "sync/Stamp.h"
#include "sync/StampClock.h"

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const microseconds exchange(uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                              uint32_t{data[3]} << 24);
  const microseconds roundTrip(100 * data[4]);
  const size_t pieceSize = size_t{data[5]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 6), size - 6);

  long code = 0;
  const BodyComplete complete = [](std::string_view body) {
    return StampSettled(PageTextFromBytes(body));
  };
  internet::Exchange x;
  x.responseCode = [&code] { return code; };
  x.limit = 1024;
  x.complete = &complete;
  const nanoseconds sent = std::chrono::seconds(1000);
  const nanoseconds arrival = sent + exchange;
  x.sent = sent;
  x.roundTrip = roundTrip;

  while (!x.answered && !input.empty()) {
    const size_t end = input.find('\n');
    if (end == std::string_view::npos) return 0;
    std::string line(input.substr(0, end + 1));
    input.remove_prefix(end + 1);
    if (line.rfind("HTTP/", 0) == 0) code = StatusCode(line);
    internet::OnHeaderLine(line.data(), 1, line.size(), &x);
  }
  while (!x.done && !input.empty()) {
    std::string piece(input.substr(0, pieceSize));
    input.remove_prefix(piece.size());
    internet::TakeBodyBytes(piece.data(), 1, piece.size(), x, arrival);
  }
  if (x.body.empty()) return 0;

  const TimePage page = FetchedTimePage(x.body, x.pieces, x.roundTrip, x.serverReceived, x.sent);
  const StampResult stamp = ExtractStamp(page.text);
  // SET moves the clock only by a stamp that holds a time of day.
  if (!stamp.found || !StampHoldsTimeOfDay(stamp.stamp)) return 0;
  const SYSTEMTIME utc = ParseStampClock(stamp.stamp);
  const nanoseconds past = PastStampAtArrival(page, utc.wSecond);
  Check(past >= nanoseconds::zero());
  Check(past <= std::chrono::seconds(1) + std::max<nanoseconds>(exchange, roundTrip) / 2);
  return 0;
}
