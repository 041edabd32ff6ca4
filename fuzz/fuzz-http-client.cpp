// SPDX-License-Identifier: MIT
// The HTTP client's header and body callbacks, fed an answer in pieces as curl hands
// them over, each body piece with its arrival. The input is a run of records, each
// opened by one byte:
//   low two bits 0 or 1   a header line: the bytes up to and including the next "\n"
//   low two bits 2        a body piece: a length byte (1 to 256 bytes follow), a byte of
//                         microseconds since the piece before, and the bytes; bits 2-3
//                         of the opening byte give the kernel's stamp: none (0 or 3),
//                         that many microseconds earlier (1), or later than the
//                         callback's own reading (2), which must never win
//   low two bits 3        nothing (time passes by the next byte's microseconds)
// The status code is what the last status line says, as curl reads it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/StatusLine.h"
#include "http/InternetExchange.h"
#include "platform/ServiceInstants.h"
#include "sync/Stamp.h"

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr size_t kReadLimit = 1024;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  long code = 0;
  const BodyComplete complete = [](std::string_view body) {
    return StampSettled(PageTextFromBytes(body));
  };
  internet::Exchange x;
  x.responseCode = [&code] { return code; };
  x.limit = kReadLimit;
  x.complete = &complete;

  nanoseconds now = std::chrono::seconds(1000);
  bool ended = false;              // the body callback ended the transfer
  std::string offered;             // every body byte of the final answer offered
  std::vector<nanoseconds> given;  // the arrival each taken piece was given
  bool receivedLineSeen = false;   // a Time-Received line of the answer being received
  while (!input.empty() && !ended) {
    const uint8_t open = static_cast<uint8_t>(input[0]);
    input.remove_prefix(1);
    switch (open & 3) {
      case 0:
      case 1: {
        const size_t end = input.find('\n');
        const size_t length = end == std::string_view::npos ? input.size() : end + 1;
        std::string line(input.substr(0, length));
        input.remove_prefix(length);
        const bool answeredBefore = x.answered;
        const auto receivedBefore = x.serverReceived;
        if (!answeredBefore && StartsWithNoCase(line, "HTTP/")) {
          code = StatusCode(line);
          receivedLineSeen = false;
        }
        if (!answeredBefore && StartsWithNoCase(line, "Time-Received:")) receivedLineSeen = true;
        Check(internet::OnHeaderLine(line.data(), 1, line.size(), &x) == line.size());
        // Trailers change nothing.
        if (answeredBefore) Check(x.answered && x.serverReceived == receivedBefore);
        // The service's instant comes only from a line of the answer being received.
        if (x.serverReceived) Check(receivedLineSeen);
        break;
      }
      case 2: {
        if (input.size() < 2) return 0;
        const size_t length = static_cast<uint8_t>(input[0]) + size_t{1};
        const microseconds gap(static_cast<uint8_t>(input[1]));
        input.remove_prefix(2);
        std::string piece(input.substr(0, length));
        input.remove_prefix(piece.size());
        if (piece.empty()) return 0;
        now += gap + microseconds(1);
        const int kernel = (open >> 2) & 3;
        x.waitingArrival.reset();
        if (kernel == 1) x.waitingArrival = now - gap;
        if (kernel == 2) x.waitingArrival = now + gap + microseconds(1);
        const size_t before = x.body.size();
        const size_t piecesBefore = x.pieces.size();
        const bool counted = x.answered;
        const size_t taken = internet::TakeBodyBytes(piece.data(), 1, piece.size(), x, now);
        if (!counted) {
          // Bytes before the final answer's headers are never part of the page.
          Check(taken == piece.size() && x.body.size() == before);
          break;
        }
        offered += piece;
        ended = taken != piece.size();
        Check(x.pieces.size() == piecesBefore + 1);
        const BodyPiece& last = x.pieces.back();
        // The arrival is the kernel's where it is earlier, never later than the
        // callback's own reading.
        Check(last.arrival == (kernel == 1 ? now - gap : now));
        Check(last.end == x.body.size());
        given.push_back(last.arrival);
        break;
      }
      default:
        if (!input.empty()) {
          now += microseconds(static_cast<uint8_t>(input[0]));
          input.remove_prefix(1);
        }
        break;
    }
  }

  // Never more than the read takes, and exactly what was offered up to there.
  Check(x.body.size() <= kReadLimit);
  Check(x.body == offered.substr(0, x.body.size()));
  // The read ends the moment it has all it takes, and not before.
  const bool full = x.body.size() >= kReadLimit || complete(x.body);
  Check(ended == full);
  Check(x.done == ended);
  Check(x.body.size() == std::min(offered.size(), kReadLimit));
  // The pieces cover the body in order, each keeping the arrival it was given, so the
  // piece that completes the stamp (the first to reach the marker's end) carries its own.
  Check(x.pieces.size() == given.size());
  size_t end = 0;
  for (size_t i = 0; i < x.pieces.size(); ++i) {
    Check(x.pieces[i].end > end && x.pieces[i].arrival == given[i]);
    end = x.pieces[i].end;
  }
  Check(end == x.body.size());
  const size_t stampEnd = StampEnd(PageTextFromBytes(x.body));
  if (stampEnd != std::u16string::npos) {
    Check(stampEnd <= end);
    // What the service may write behind the marker is read without harm.
    (void)SentInstantIn(x.body, stampEnd);
  }
  return 0;
}
