// SPDX-License-Identifier: MIT
#include "timed/AddressRange.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <string>

namespace {

// Keeps the first `prefix` bits of key.
AddressKey Masked(AddressKey key, unsigned prefix) {
  for (unsigned i = 0; i < key.bytes.size(); ++i) {
    const unsigned kept = prefix > i * 8 ? prefix - i * 8 : 0;
    if (kept < 8) key.bytes[i] &= static_cast<unsigned char>(0xff00u >> kept);
  }
  return key;
}

}  // namespace

std::optional<AddressRange> ParseAddressRange(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  sockaddr_storage storage{};
  unsigned most = 0, offset = 0;
  if (::inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in&>(storage).sin_addr) ==
      1) {
    storage.ss_family = AF_INET;
    most = 32;
    offset = 96;
  } else if (::inet_pton(AF_INET6, address.c_str(),
                         &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr) == 1) {
    storage.ss_family = AF_INET6;
    most = 128;
  } else {
    return std::nullopt;
  }
  unsigned prefix = most;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, failure] =
        std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || digits.size() > 3 || failure != std::errc() ||
        end != digits.data() + digits.size() || prefix > most)
      return std::nullopt;
  }
  AddressRange range;
  range.prefix = prefix + offset;
  range.base = Masked(KeyOf(storage), range.prefix);
  return range;
}

bool InRange(const AddressRange& range, const AddressKey& address) {
  return Masked(address, range.prefix) == range.base;
}
