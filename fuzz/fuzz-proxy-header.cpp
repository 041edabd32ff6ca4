// SPDX-License-Identifier: MIT
// The PROXY header's parser on any bytes: what it says it read stays within them, and
// it never reads past them (the sanitizers watch that).
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "timed/ProxyHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ProxyHeader header = ParseProxyHeader(bytes);
  if (header.status != ProxyHeaderStatus::Parsed) return 0;
  const bool lengthHolds = header.length > 0 && header.length <= size &&
                           header.length <= kProxyHeaderMost &&
                           (header.version != 1 || header.length <= kProxyLineMost);
  const bool tlvsHold = header.tlvOffset + header.tlvLength <= header.length;
  const bool sourceHolds =
      header.local ||
      (header.source.ss_family == AF_INET && header.sourceLength == sizeof(sockaddr_in)) ||
      (header.source.ss_family == AF_INET6 && header.sourceLength == sizeof(sockaddr_in6));
  if (!lengthHolds || !tlvsHold || !sourceHolds) std::abort();
  // A header is whole only at its last byte.
  if (ParseProxyHeader(bytes.substr(0, header.length - 1)).status != ProxyHeaderStatus::NeedMore)
    std::abort();
  return 0;
}
