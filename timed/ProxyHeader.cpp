// SPDX-License-Identifier: MIT
// Every field is checked against the bytes there are before it is read; anything the
// format does not allow is malformed, never guessed at.
#include "timed/ProxyHeader.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

constexpr std::string_view kLineStart = "PROXY ";
constexpr std::string_view kSignature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr size_t kFixedPart = 16;  // signature, version and command, family, length
// The longest IPv6 address version 1 writes: eight groups of four hex digits.
constexpr size_t kLongestIpv6Text = 39;

ProxyHeader Status(ProxyHeaderStatus status, int version) {
  ProxyHeader header;
  header.status = status;
  header.version = version;
  return header;
}

// Whether the bytes so far agree with `prefix` as far as they go.
bool Begins(std::string_view bytes, std::string_view prefix) {
  const size_t n = std::min(bytes.size(), prefix.size());
  return bytes.substr(0, n) == prefix.substr(0, n);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A decimal number of at most `most`, without a leading zero (octal's look).
std::optional<unsigned> Decimal(std::string_view text, unsigned most) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > most) return std::nullopt;
  return value;
}

// Four decimal bytes and three dots, nothing else.
std::optional<in_addr> Ipv4Text(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  for (size_t i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<unsigned> byte = Decimal(text.substr(0, dot), 255);
    if (!byte) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(*byte);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  in_addr address{};
  std::memcpy(&address, bytes.data(), 4);
  return address;
}

// Groups of hex digits and colons (one "::" at most, which inet_pton checks with the
// rest), copied out with its length checked first.
std::optional<in6_addr> Ipv6Text(std::string_view text) {
  if (text.size() < 2 || text.size() > kLongestIpv6Text) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return IsHex(c) || c == ':'; }))
    return std::nullopt;
  char copy[kLongestIpv6Text + 1] = {};
  std::memcpy(copy, text.data(), text.size());
  in6_addr address{};
  if (::inet_pton(AF_INET6, copy, &address) != 1) return std::nullopt;
  return address;
}

// "PROXY TCP4 src dst sport dport", "PROXY TCP6 ..." or "PROXY UNKNOWN[ anything]", the
// CRLF taken off; single spaces between the fields.
bool ReadLine(std::string_view line, ProxyHeader& header) {
  line.remove_prefix(kLineStart.size());
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) {
    header.local = true;
    return true;
  }
  std::array<std::string_view, 5> fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    const size_t space = i + 1 < fields.size() ? line.find(' ') : line.size();
    if (space == std::string_view::npos) return false;
    fields[i] = line.substr(0, space);
    line.remove_prefix(std::min(line.size(), space + 1));
  }
  if (fields[4].find(' ') != std::string_view::npos) return false;
  const std::optional<unsigned> sourcePort = Decimal(fields[3], 65535);
  if (!sourcePort || !Decimal(fields[4], 65535)) return false;
  if (fields[0] == "TCP4") {
    const std::optional<in_addr> source = Ipv4Text(fields[1]);
    if (!source || !Ipv4Text(fields[2])) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = *source;
    address.sin_port = htons(static_cast<uint16_t>(*sourcePort));
    std::memcpy(&header.source, &address, sizeof address);
    header.sourceLength = sizeof address;
    return true;
  }
  if (fields[0] == "TCP6") {
    const std::optional<in6_addr> source = Ipv6Text(fields[1]);
    if (!source || !Ipv6Text(fields[2])) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = *source;
    address.sin6_port = htons(static_cast<uint16_t>(*sourcePort));
    std::memcpy(&header.source, &address, sizeof address);
    header.sourceLength = sizeof address;
    return true;
  }
  return false;
}

ProxyHeader ParseVersion1(std::string_view bytes) {
  if (!Begins(bytes, kLineStart)) return Status(ProxyHeaderStatus::Malformed, 1);
  // The line ends with CRLF within its first 107 bytes; a CR or an LF alone is no end.
  const size_t end = bytes.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    return Status(
        bytes.size() >= kProxyLineMost ? ProxyHeaderStatus::Malformed : ProxyHeaderStatus::NeedMore,
        1);
  }
  if (bytes[end] == '\n' || end + 2 > kProxyLineMost || end < kLineStart.size())
    return Status(ProxyHeaderStatus::Malformed, 1);
  if (end + 1 >= bytes.size()) return Status(ProxyHeaderStatus::NeedMore, 1);
  if (bytes[end + 1] != '\n') return Status(ProxyHeaderStatus::Malformed, 1);
  ProxyHeader header = Status(ProxyHeaderStatus::Parsed, 1);
  if (!ReadLine(bytes.substr(0, end), header)) return Status(ProxyHeaderStatus::Malformed, 1);
  header.length = end + 2;
  return header;
}

// The TLVs, each a type, a two-byte length and that many bytes, fill `tlvs` exactly.
bool WellFormedTlvs(std::string_view tlvs) {
  while (!tlvs.empty()) {
    if (tlvs.size() < 3) return false;
    const size_t length = static_cast<size_t>(static_cast<unsigned char>(tlvs[1])) << 8 |
                          static_cast<unsigned char>(tlvs[2]);
    if (length > tlvs.size() - 3) return false;
    tlvs.remove_prefix(3 + length);
  }
  return true;
}

ProxyHeader ParseVersion2(std::string_view bytes) {
  if (!Begins(bytes, kSignature)) return Status(ProxyHeaderStatus::Malformed, 2);
  // The version and command, and the family and protocol, are judged as they come.
  if (bytes.size() > 12) {
    const auto versionCommand = static_cast<unsigned char>(bytes[12]);
    if (versionCommand >> 4 != 2 || (versionCommand & 0xf) > 1)
      return Status(ProxyHeaderStatus::Malformed, 2);
  }
  if (bytes.size() > 13) {
    const auto familyProtocol = static_cast<unsigned char>(bytes[13]);
    if (familyProtocol >> 4 > 3 || (familyProtocol & 0xf) > 2)
      return Status(ProxyHeaderStatus::Malformed, 2);
  }
  if (bytes.size() < kFixedPart) return Status(ProxyHeaderStatus::NeedMore, 2);
  const size_t following = static_cast<size_t>(static_cast<unsigned char>(bytes[14])) << 8 |
                           static_cast<unsigned char>(bytes[15]);
  const size_t length = kFixedPart + following;
  if (length > kProxyHeaderMost) return Status(ProxyHeaderStatus::Malformed, 2);
  if (bytes.size() < length) return Status(ProxyHeaderStatus::NeedMore, 2);

  ProxyHeader header = Status(ProxyHeaderStatus::Parsed, 2);
  header.length = length;
  const bool proxied = (static_cast<unsigned char>(bytes[12]) & 0xf) == 1;
  const unsigned family = static_cast<unsigned char>(bytes[13]) >> 4;
  const unsigned protocol = static_cast<unsigned char>(bytes[13]) & 0xf;
  // LOCAL: the balancer's own connection, its block ignored whatever it holds.
  // UNSPEC: no address to read, nor a place where TLVs would begin.
  if (!proxied || family == 0) {
    header.local = true;
    return header;
  }
  constexpr size_t kAddressBytes[] = {0, 12, 36, 216};  // by family: INET, INET6, UNIX
  const size_t addressBytes = kAddressBytes[family];
  if (following < addressBytes) return Status(ProxyHeaderStatus::Malformed, 2);
  const std::string_view block = bytes.substr(kFixedPart, addressBytes);
  const std::string_view tlvs = bytes.substr(kFixedPart + addressBytes, following - addressBytes);
  if (!WellFormedTlvs(tlvs)) return Status(ProxyHeaderStatus::Malformed, 2);
  header.tlvOffset = kFixedPart + addressBytes;
  header.tlvLength = tlvs.size();
  // Only a stream over IPv4 or IPv6 has a client this service can name.
  if (protocol != 1 || family > 2) {
    header.local = true;
    return header;
  }
  if (family == 1) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr, block.data(), 4);
    std::memcpy(&address.sin_port, block.data() + 8, 2);  // both in network order
    std::memcpy(&header.source, &address, sizeof address);
    header.sourceLength = sizeof address;
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    std::memcpy(&address.sin6_addr, block.data(), 16);
    std::memcpy(&address.sin6_port, block.data() + 32, 2);
    std::memcpy(&header.source, &address, sizeof address);
    header.sourceLength = sizeof address;
  }
  return header;
}

}  // namespace

ProxyHeader ParseProxyHeader(std::string_view bytes) {
  if (bytes.empty()) return Status(ProxyHeaderStatus::NeedMore, 0);
  if (bytes[0] == kLineStart[0]) return ParseVersion1(bytes);
  if (bytes[0] == kSignature[0]) return ParseVersion2(bytes);
  return Status(ProxyHeaderStatus::Malformed, 0);
}
