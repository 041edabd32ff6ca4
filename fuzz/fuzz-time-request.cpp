// SPDX-License-Identifier: MIT
// What the service makes of a request, from what the HTTP library hands it over.
// The input holds those pieces one per line: the method, the target as sent (any
// byte but a line break, a NUL included), the Content-Length value (an empty line:
// no such header), and the body, which is everything after the third line break.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "timed/TimeRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view pieces[3];
  for (std::string_view& piece : pieces) {
    const size_t end = input.find('\n');
    piece = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  TimeRequestHead head{pieces[0], pieces[1], std::nullopt};
  if (!pieces[2].empty()) head.contentLength = pieces[2];
  constexpr size_t kBodyLimit = 1024;
  JudgeRequestBody(JudgeRequestHead(head, kBodyLimit), input.size(), kBodyLimit);
  return 0;
}
