// SPDX-License-Identifier: MIT
// The reader of an HTTP/1.1 request off the bytes of a connection: its head, as a pure
// function of the bytes that have come so far, and a chunked body, read and dropped as
// it comes. What it reads goes to JudgeRequestHead (timed/TimeRequest.h), which has the
// say over the page; the reader refuses only what is not a readable request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "timed/TimeRequest.h"

// What a request's head says of the request and its connection.
struct HttpHead {
  TimeRequestHead request;  // views into the bytes handed to ParseHttpHead
  enum class Body { None, Length, Chunked } body = Body::None;
  uint64_t bodyLength = 0;      // Body::Length: the announced length
  bool keepAlive = false;       // the client means to send another request (version and Connection)
  bool http10 = false;          // an HTTP/1.0 request (its answer names keep-alive when kept)
  bool expectContinue = false;  // "Expect: 100-continue" on an HTTP/1.1 request
  size_t headBytes = 0;         // the head's length, its closing empty line included (and any empty
                                // lines before the request line)
};

enum class HeadStatus {
  Incomplete,  // more bytes are needed (and fewer than the limit have come)
  Complete,    // *head is set
  Refused,     // answer `refusal` and close the connection
  Dropped,     // close the connection without a word (not HTTP at all)
};
struct HeadResult {
  HeadStatus status = HeadStatus::Incomplete;
  int refusal = 0;  // Refused: 400, 414, 431 or 505
};

// Reads the head at the start of `bytes` (what has come so far), at most `limit` bytes of it.
// Each line is judged once it is whole, so a malformed one is refused as soon as it has come;
// a whole head is Complete whatever follows it (the next request of a pipelining client).
// Lines end with CRLF or a bare LF; a CR anywhere else in the head is refused, as a proxy in
// front may take it for a line's end. Only a Complete result touches *head.
HeadResult ParseHttpHead(std::string_view bytes, size_t limit, HttpHead* head);

// The longest line of a chunked body's framing: a chunk's size line or a trailer line,
// its line end not counted.
inline constexpr size_t kChunkLineMost = 4096;

// A chunked body, read and dropped as it comes: counts the data bytes, skips extensions
// and trailers.
class ChunkedBody {
 public:
  enum class State { More, Done, Malformed };
  // Takes what it can of `bytes`; *used: how many it consumed (all of them unless Done,
  // the rest belonging to the next request). Once Done or Malformed it takes nothing more.
  State Feed(std::string_view bytes, size_t* used);
  uint64_t DataBytes() const;

 private:
  // Where in the body the next byte falls.
  enum class Step {
    Size,          // a chunk's size, its first hex digit still to come
    SizeDigits,    // within the size's hex digits
    SizeSpace,     // blanks after the size, which only an extension may follow
    Extension,     // after ";", up to the line's end
    SizeLineFeed,  // the LF after the size line's CR
    Data,
    DataReturn,  // the CRLF (or LF) after a chunk's data
    DataLineFeed,
    TrailerStart,  // a trailer line's first byte, or the empty line that ends the body
    Trailer,
    TrailerLineFeed,
    EndLineFeed,  // the LF of the empty line that ends the body
    Done,
    Malformed,
  };
  Step m_step = Step::Size;
  uint64_t m_chunkLeft = 0;  // the size as read so far, then the chunk's data still to come
  uint64_t m_data = 0;
  size_t m_lineBytes = 0;  // of the size or trailer line being read
};
