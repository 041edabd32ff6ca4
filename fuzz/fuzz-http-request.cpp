// SPDX-License-Identifier: MIT
// The request reader on any bytes, as a connection may bring them: the head under a few
// limits, and a chunked body behind a whole head, whole and in two pieces. What it says
// it read stays within the bytes and the limit, a head is whole only at its last byte,
// and a body reads the same however it comes (the sanitizers watch every read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "timed/HttpRequest.h"

namespace {

bool Inside(std::string_view view, std::string_view bytes) {
  return view.empty() ||
         (view.data() >= bytes.data() && view.data() + view.size() <= bytes.data() + bytes.size());
}

void Check(bool holds) {
  if (!holds) std::abort();
}

struct Read {
  ChunkedBody::State state;
  uint64_t dataBytes;
  size_t used;
};

// The body fed from its first byte, in two pieces when `cut` falls within it.
Read FeedBody(std::string_view bytes, size_t cut) {
  ChunkedBody body;
  size_t used = 0;
  ChunkedBody::State state = body.Feed(bytes.substr(0, cut), &used);
  Check(used <= cut && (state != ChunkedBody::State::More || used == cut));
  if (state == ChunkedBody::State::More && cut < bytes.size()) {
    size_t more = 0;
    state = body.Feed(bytes.substr(cut), &more);
    Check(more <= bytes.size() - cut);
    used += more;
  }
  Check(body.DataBytes() <= used);
  return {state, body.DataBytes(), used};
}

void CheckBody(std::string_view bytes) {
  const Read whole = FeedBody(bytes, bytes.size());
  const Read split = FeedBody(bytes, bytes.size() / 2);
  Check(whole.state == split.state && whole.dataBytes == split.dataBytes &&
        whole.used == split.used);
}

void CheckHead(std::string_view bytes, size_t limit) {
  HttpHead head;
  const HeadResult result = ParseHttpHead(bytes, limit, &head);
  switch (result.status) {
    case HeadStatus::Incomplete:
      Check(bytes.size() < limit && result.refusal == 0);
      return;
    case HeadStatus::Dropped:
      Check(result.refusal == 0);
      return;
    case HeadStatus::Refused:
      Check(result.refusal == 400 || result.refusal == 414 || result.refusal == 431 ||
            result.refusal == 505);
      return;
    case HeadStatus::Complete:
      break;
  }
  Check(result.refusal == 0 && head.headBytes > 0 && head.headBytes <= bytes.size() &&
        head.headBytes <= limit);
  const std::string_view read = bytes.substr(0, head.headBytes);
  const TimeRequestHead& request = head.request;
  Check(Inside(request.method, read) && Inside(request.target, read) &&
        Inside(request.version, read) &&
        (!request.contentLength || Inside(*request.contentLength, read)));
  Check(head.body != HttpHead::Body::Length || head.bodyLength > 0);
  Check(head.body != HttpHead::Body::Chunked || request.transferEncoding);

  // The head read from its own bytes alone is the same; one byte fewer is not whole.
  HttpHead again;
  Check(ParseHttpHead(read, limit, &again).status == HeadStatus::Complete &&
        again.headBytes == head.headBytes && again.body == head.body &&
        again.keepAlive == head.keepAlive && again.request.target == request.target);
  Check(ParseHttpHead(read.substr(0, read.size() - 1), limit, &again).status ==
        HeadStatus::Incomplete);

  if (head.body == HttpHead::Body::Chunked) CheckBody(bytes.substr(head.headBytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The service's limit, one the input just reaches, and small ones that cut it short.
  for (const size_t limit : {size_t{4096}, size, size_t{64}, size_t{1}}) CheckHead(bytes, limit);
  // A body may also come at the very start of the bytes.
  CheckBody(bytes);
  return 0;
}
