// SPDX-License-Identifier: MIT
// The head is read again from its first byte each time more comes: it is at most the
// limit long, and a pure function of the bytes keeps the reading of each connection
// free of state. A doubt about where the request or its body ends is a refusal, never a
// guess: a proxy in front that guessed otherwise would have us answer bytes it never
// took for a request.
#include "timed/HttpRequest.h"

#include <algorithm>
#include <optional>

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';

HeadResult Status(HeadStatus status, int refusal = 0) {
  return {status, refusal};
}

HeadResult Refusal(int refusal) {
  return Status(HeadStatus::Refused, refusal);
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameNoCase(std::string_view text, std::string_view lowerWord) {
  return text.size() == lowerWord.size() &&
         std::equal(text.begin(), text.end(), lowerWord.begin(),
                    [](char a, char b) { return Lower(a) == b; });
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A field name's bytes: a token's, so neither a blank nor a control byte.
bool IsTokenChar(char c) {
  if (IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `each` with every element of a comma list, blanks trimmed, empty ones skipped.
template <typename Each>
void ForEachListElement(std::string_view list, Each each) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view element = TrimBlanks(list.substr(0, comma));
    if (!element.empty()) each(element);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
}

struct Line {
  std::string_view text;  // without its CRLF or LF
  size_t end = 0;         // where the next line begins
};

// The line at `from`, once its LF has come within `window`.
std::optional<Line> LineAt(std::string_view window, size_t from) {
  const size_t lf = window.find(kLf, from);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view text = window.substr(from, lf - from);
  if (!text.empty() && text.back() == kCr) text.remove_suffix(1);
  return Line{text, lf + 1};
}

// The version's minor number when `version` is "HTTP/1.x"; -1 for another HTTP/d.d,
// which is not served; nothing when it is no HTTP version at all.
std::optional<int> MinorVersion(std::string_view version) {
  constexpr std::string_view kName = "HTTP/";
  if (version.size() != kName.size() + 3 || !version.starts_with(kName) || !IsDigit(version[5]) ||
      version[6] != '.' || !IsDigit(version[7]))
    return std::nullopt;
  if (version[5] != '1') return -1;
  return version[7] - '0';
}

// What the header fields say, gathered line by line.
struct Fields {
  std::optional<std::string_view> contentLength;
  bool repeatedContentLength = false;
  uint64_t length = 0;
  bool transferEncoding = false;
  bool chunkedLast = false;  // the last coding named so far is chunked
  unsigned hosts = 0;
  bool close = false;
  bool keepAlive = false;
  bool expectContinue = false;
};

// A decimal length as sent: digits alone, within 64 bits.
std::optional<uint64_t> DecimalLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One header line, "name: value"; false when it is none.
bool ReadField(std::string_view line, Fields& fields) {
  // A NUL or a CR would end the line early for some reader in front.
  if (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) return false;
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
  const std::string_view value = TrimBlanks(line.substr(colon + 1));

  if (SameNoCase(name, "content-length")) {
    const std::optional<uint64_t> length = DecimalLength(value);
    if (!length) return false;
    if (fields.contentLength) {
      fields.repeatedContentLength = true;
    } else {
      fields.contentLength = value;
      fields.length = *length;
    }
  } else if (SameNoCase(name, "transfer-encoding")) {
    // Several fields make one list: the last coding of the last one is what counts.
    fields.transferEncoding = true;
    ForEachListElement(value, [&](std::string_view coding) {
      fields.chunkedLast = SameNoCase(coding, "chunked");
    });
  } else if (SameNoCase(name, "host")) {
    ++fields.hosts;
  } else if (SameNoCase(name, "connection")) {
    ForEachListElement(value, [&](std::string_view option) {
      if (SameNoCase(option, "close")) fields.close = true;
      if (SameNoCase(option, "keep-alive")) fields.keepAlive = true;
    });
  } else if (SameNoCase(name, "expect")) {
    if (SameNoCase(value, "100-continue")) fields.expectContinue = true;
  }
  return true;
}

}  // namespace

HeadResult ParseHttpHead(std::string_view bytes, size_t limit, HttpHead* head) {
  const std::string_view window = bytes.substr(0, std::min(bytes.size(), limit));
  // What a line still to come means: more to wait for, or a head past the limit.
  const auto unfinished = [&](bool requestLineWhole) {
    if (bytes.size() < limit) return Status(HeadStatus::Incomplete);
    return Refusal(requestLineWhole ? 431 : 414);
  };

  // Empty lines ahead of a request are a client's leftovers from the one before.
  std::optional<Line> line;
  size_t at = 0;
  for (;;) {
    line = LineAt(window, at);
    if (!line) return unfinished(false);
    if (!line->text.empty()) break;
    at = line->end;
  }
  at = line->end;

  // METHOD SP target SP version: the target is all between the first blank and the last,
  // blanks included, for JudgeRequestHead to refuse.
  const std::string_view requestLine = line->text;
  const size_t firstSpace = requestLine.find(' ');
  if (firstSpace == std::string_view::npos) return Status(HeadStatus::Dropped);
  const size_t lastSpace = requestLine.rfind(' ');
  if (firstSpace == lastSpace || firstSpace == 0 || requestLine.find(kCr) != std::string_view::npos)
    return Refusal(400);
  const std::string_view version = requestLine.substr(lastSpace + 1);
  const std::optional<int> minor = MinorVersion(version);
  if (!minor) return Refusal(400);
  if (*minor < 0) return Refusal(505);

  Fields fields;
  for (;;) {
    line = LineAt(window, at);
    if (!line) return unfinished(true);
    at = line->end;
    if (line->text.empty()) break;
    // A blank ahead is the obsolete folding of the field before, which readers in front
    // join in ways of their own.
    if (IsBlank(line->text.front()) || !ReadField(line->text, fields)) return Refusal(400);
  }
  if (fields.transferEncoding && !fields.chunkedLast) return Refusal(400);

  HttpHead read;
  read.request.method = requestLine.substr(0, firstSpace);
  read.request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  read.request.version = version;
  read.request.contentLength = fields.contentLength;
  read.request.repeatedContentLength = fields.repeatedContentLength;
  read.request.transferEncoding = fields.transferEncoding;
  read.request.hosts = fields.hosts;
  read.http10 = *minor == 0;
  if (fields.transferEncoding) {
    read.body = HttpHead::Body::Chunked;
  } else if (fields.contentLength && !fields.repeatedContentLength && fields.length > 0) {
    read.body = HttpHead::Body::Length;
    read.bodyLength = fields.length;
  }
  // An HTTP/1.0 request with a Transfer-Encoding came through some reader that may not
  // have known it: its body's end is ours alone to see, so the connection ends with it.
  read.keepAlive =
      read.http10 ? fields.keepAlive && !fields.close && !fields.transferEncoding : !fields.close;
  read.expectContinue = !read.http10 && fields.expectContinue;
  read.headBytes = at;
  if (head) *head = read;
  return Status(HeadStatus::Complete);
}

ChunkedBody::State ChunkedBody::Feed(std::string_view bytes, size_t* used) {
  size_t at = 0;
  // A line's byte, counted against the longest line there may be.
  const auto lineByte = [&] {
    if (++m_lineBytes > kChunkLineMost) m_step = Step::Malformed;
  };
  // The size line is whole: the chunk's data follows, or the trailers after the last one.
  const auto sizeLineEnds = [&] {
    m_lineBytes = 0;
    m_step = m_chunkLeft == 0 ? Step::TrailerStart : Step::Data;
  };
  while (at < bytes.size() && m_step != Step::Done && m_step != Step::Malformed) {
    if (m_step == Step::Data) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(m_chunkLeft, bytes.size() - at));
      at += take;
      m_chunkLeft -= take;
      m_data += take;
      if (m_chunkLeft == 0) m_step = Step::DataReturn;
      continue;
    }
    const char c = bytes[at++];
    switch (m_step) {
      case Step::Size:
      case Step::SizeDigits: {
        const int digit = HexValue(c);
        if (digit >= 0) {
          if (m_chunkLeft > (UINT64_MAX >> 4)) {
            m_step = Step::Malformed;
            break;
          }
          m_chunkLeft = m_chunkLeft << 4 | static_cast<uint64_t>(digit);
          m_step = Step::SizeDigits;
          lineByte();
        } else if (m_step == Step::Size) {
          m_step = Step::Malformed;
        } else if (c == ';') {
          m_step = Step::Extension;
          lineByte();
        } else if (IsBlank(c)) {
          m_step = Step::SizeSpace;
          lineByte();
        } else if (c == kCr) {
          m_step = Step::SizeLineFeed;
        } else if (c == kLf) {
          sizeLineEnds();
        } else {
          m_step = Step::Malformed;
        }
        break;
      }
      case Step::SizeSpace:
        if (c == ';') {
          m_step = Step::Extension;
        } else if (!IsBlank(c)) {
          m_step = Step::Malformed;
          break;
        }
        lineByte();
        break;
      case Step::Extension:
        if (c == kCr) {
          m_step = Step::SizeLineFeed;
        } else if (c == kLf) {
          sizeLineEnds();
        } else {
          lineByte();
        }
        break;
      case Step::SizeLineFeed:
        if (c == kLf) {
          sizeLineEnds();
        } else {
          m_step = Step::Malformed;
        }
        break;
      case Step::DataReturn:
        if (c == kCr) {
          m_step = Step::DataLineFeed;
        } else {
          m_step = c == kLf ? Step::Size : Step::Malformed;
        }
        break;
      case Step::DataLineFeed:
        m_step = c == kLf ? Step::Size : Step::Malformed;
        break;
      case Step::TrailerStart:
        if (c == kCr) {
          m_step = Step::EndLineFeed;
        } else if (c == kLf) {
          m_step = Step::Done;
        } else {
          m_step = Step::Trailer;
          lineByte();
        }
        break;
      case Step::Trailer:
        if (c == kCr) {
          m_step = Step::TrailerLineFeed;
        } else if (c == kLf) {
          m_lineBytes = 0;
          m_step = Step::TrailerStart;
        } else {
          lineByte();
        }
        break;
      case Step::TrailerLineFeed:
        if (c == kLf) {
          m_lineBytes = 0;
          m_step = Step::TrailerStart;
        } else {
          m_step = Step::Malformed;
        }
        break;
      case Step::EndLineFeed:
        m_step = c == kLf ? Step::Done : Step::Malformed;
        break;
      case Step::Data:
      case Step::Done:
      case Step::Malformed:
        break;
    }
  }
  if (used) *used = at;
  if (m_step == Step::Done) return State::Done;
  if (m_step == Step::Malformed) return State::Malformed;
  return State::More;
}

uint64_t ChunkedBody::DataBytes() const {
  return m_data;
}
