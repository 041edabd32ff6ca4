// SPDX-License-Identifier: MIT
// The PROXY header's parser: each version's headers as HAProxy writes them, what is
// still to come, and every way a header can break the format.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "timed/ProxyHeader.h"

void PrintTo(ProxyHeaderStatus status, std::ostream* out) {
  *out << (status == ProxyHeaderStatus::NeedMore    ? "NeedMore"
           : status == ProxyHeaderStatus::Malformed ? "Malformed"
                                                    : "Parsed");
}

namespace {

using Status = ProxyHeaderStatus;

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: version and command byte, family and protocol byte, then `rest`
// with its length written ahead of it (or `length` when given).
std::string V2(uint8_t versionCommand, uint8_t familyProtocol, const std::string& rest,
               int length = -1) {
  const size_t n = length < 0 ? rest.size() : static_cast<size_t>(length);
  std::string header = kSignature;
  header += static_cast<char>(versionCommand);
  header += static_cast<char>(familyProtocol);
  header += static_cast<char>(n >> 8);
  header += static_cast<char>(n & 0xff);
  return header + rest;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (const int b : bytes) text += static_cast<char>(b);
  return text;
}

// 203.0.113.7:40000 to 192.0.2.1:80, as version 2 writes it.
const std::string kIpv4Block = Bytes({203, 0, 113, 7, 192, 0, 2, 1, 0x9c, 0x40, 0, 80});
// 2001:db8::7:40000 to 2001:db8::1:80.
const std::string kIpv6Block =
    Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    7,    0x20, 0x01,
           0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x9c, 0x40, 0,    80});
// An ALPN TLV ("h2") and a NOOP one with nothing in it.
const std::string kTlvs = Bytes({0x01, 0, 2, 'h', '2', 0x04, 0, 0});

const std::string kRequest = "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n\r\n";

struct Row {
  const char* name;
  std::string bytes;
  Status status;
  // When Parsed:
  int version = 0;
  bool local = false;
  const char* source = "";  // the client's address and port, "" when local
  size_t length = 0;        // the header's bytes
  size_t tlvLength = 0;
};

std::string SourceText(const ProxyHeader& header) {
  char text[INET6_ADDRSTRLEN] = {};
  if (header.source.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(header.source);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (header.source.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(header.source);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "";
}

const std::string kLine4 = "PROXY TCP4 203.0.113.7 192.0.2.1 40000 80\r\n";
const std::string kLine6 = "PROXY TCP6 2001:db8::7 2001:db8::1 40000 80\r\n";
// The longest line there may be: UNKNOWN with two full IPv6 addresses, 107 bytes.
const std::string kLongestLine =
    "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";

std::vector<Row> Rows() {
  const std::string v4 = V2(0x21, 0x11, kIpv4Block);
  return {
      // Version 1.
      {"v1 TCP4", kLine4 + kRequest, Status::Parsed, 1, false, "203.0.113.7:40000", kLine4.size()},
      {"v1 TCP6", kLine6 + kRequest, Status::Parsed, 1, false, "[2001:db8::7]:40000",
       kLine6.size()},
      {"v1 TCP6 written in full", "PROXY TCP6 2001:0db8:0000:0000:0000:0000:0000:0007 ::1 0 1\r\n",
       Status::Parsed, 1, false, "[2001:db8::7]:0", 60},
      {"v1 ports at their bounds", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", Status::Parsed,
       1, false, "0.0.0.0:0", 44},
      {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n" + kRequest, Status::Parsed, 1, true, "", 15},
      {"v1 UNKNOWN with what it ignores", kLongestLine, Status::Parsed, 1, true, "", 107},
      {"v1 line begun", "PROXY TCP4 203.0.113.7 19", Status::NeedMore},
      {"v1 only the CR yet", "PROXY TCP4 203.0.113.7 192.0.2.1 40000 80\r", Status::NeedMore},
      {"v1 a first byte", "P", Status::NeedMore},
      {"v1 no CRLF in 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x'), Status::Malformed},
      {"v1 CRLF past 107 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n",
       Status::Malformed},
      {"v1 LF alone", "PROXY TCP4 203.0.113.7 192.0.2.1 40000 80\n", Status::Malformed},
      {"v1 CR alone", "PROXY TCP4 203.0.113.7 192.0.2.1 40000 80\rX", Status::Malformed},
      {"v1 lower case", "proxy TCP4 203.0.113.7 192.0.2.1 40000 80\r\n", Status::Malformed},
      {"v1 no space after PROXY", "PROXYTCP4", Status::Malformed},
      {"v1 unknown protocol", "PROXY TCP5 203.0.113.7 192.0.2.1 40000 80\r\n", Status::Malformed},
      {"v1 UNKNOWN run on", "PROXY UNKNOWNX\r\n", Status::Malformed},
      {"v1 IPv6 text under TCP4", "PROXY TCP4 2001:db8::7 2001:db8::1 40000 80\r\n",
       Status::Malformed},
      {"v1 IPv4 text under TCP6", "PROXY TCP6 203.0.113.7 192.0.2.1 40000 80\r\n",
       Status::Malformed},
      {"v1 IPv4 byte over 255", "PROXY TCP4 203.0.113.256 192.0.2.1 40000 80\r\n",
       Status::Malformed},
      {"v1 IPv4 leading zero", "PROXY TCP4 203.0.113.07 192.0.2.1 40000 80\r\n", Status::Malformed},
      {"v1 IPv4 three bytes", "PROXY TCP4 203.0.113 192.0.2.1 40000 80\r\n", Status::Malformed},
      {"v1 IPv4 five bytes", "PROXY TCP4 203.0.113.7.1 192.0.2.1 40000 80\r\n", Status::Malformed},
      {"v1 IPv4 empty byte", "PROXY TCP4 203..113.7 192.0.2.1 40000 80\r\n", Status::Malformed},
      {"v1 bad destination", "PROXY TCP4 203.0.113.7 192.0.2.x 40000 80\r\n", Status::Malformed},
      {"v1 IPv6 two double colons", "PROXY TCP6 2001::db8::7 2001:db8::1 40000 80\r\n",
       Status::Malformed},
      {"v1 IPv6 with a zone", "PROXY TCP6 fe80::1%eth0 2001:db8::1 40000 80\r\n",
       Status::Malformed},
      {"v1 IPv6 dotted tail", "PROXY TCP6 ::ffff:203.0.113.7 2001:db8::1 40000 80\r\n",
       Status::Malformed},
      {"v1 port over 65535", "PROXY TCP4 203.0.113.7 192.0.2.1 65536 80\r\n", Status::Malformed},
      {"v1 port leading zero", "PROXY TCP4 203.0.113.7 192.0.2.1 040000 80\r\n", Status::Malformed},
      {"v1 port not a number", "PROXY TCP4 203.0.113.7 192.0.2.1 4000a 80\r\n", Status::Malformed},
      {"v1 negative port", "PROXY TCP4 203.0.113.7 192.0.2.1 -1 80\r\n", Status::Malformed},
      {"v1 field missing", "PROXY TCP4 203.0.113.7 192.0.2.1 40000\r\n", Status::Malformed},
      {"v1 field too many", "PROXY TCP4 203.0.113.7 192.0.2.1 40000 80 1\r\n", Status::Malformed},
      {"v1 two spaces", "PROXY TCP4  203.0.113.7 192.0.2.1 40000 80\r\n", Status::Malformed},
      {"v1 trailing space", "PROXY TCP4 203.0.113.7 192.0.2.1 40000 80 \r\n", Status::Malformed},

      // Version 2.
      {"v2 PROXY TCP over IPv4", v4 + kRequest, Status::Parsed, 2, false, "203.0.113.7:40000", 28},
      {"v2 PROXY TCP over IPv6", V2(0x21, 0x21, kIpv6Block), Status::Parsed, 2, false,
       "[2001:db8::7]:40000", 52},
      {"v2 TLVs skipped", V2(0x21, 0x11, kIpv4Block + kTlvs) + kRequest, Status::Parsed, 2, false,
       "203.0.113.7:40000", 36, kTlvs.size()},
      {"v2 LOCAL", V2(0x20, 0x00, "") + kRequest, Status::Parsed, 2, true, "", 16},
      {"v2 LOCAL with an address block", V2(0x20, 0x11, kIpv4Block), Status::Parsed, 2, true, "",
       28},
      {"v2 LOCAL with bytes that are no TLVs", V2(0x20, 0x00, "\x01\xff"), Status::Parsed, 2, true,
       "", 18},
      {"v2 PROXY UNSPEC", V2(0x21, 0x00, "\x07\x07\x07"), Status::Parsed, 2, true, "", 19},
      {"v2 PROXY UDP over IPv4", V2(0x21, 0x12, kIpv4Block), Status::Parsed, 2, true, "", 28},
      {"v2 PROXY UNIX stream", V2(0x21, 0x31, std::string(216, 'u')), Status::Parsed, 2, true, "",
       232},
      {"v2 at the 4096-byte bound",
       V2(0x21, 0x11, kIpv4Block + Bytes({0x04, 0x0f, 0xe1}) + std::string(4065, '\0')),
       Status::Parsed, 2, false, "203.0.113.7:40000", 4096, 4068},
      {"v2 signature begun", kSignature.substr(0, 5), Status::NeedMore},
      {"v2 fixed part begun", V2(0x21, 0x11, "").substr(0, 15), Status::NeedMore},
      {"v2 address block begun", v4.substr(0, 20), Status::NeedMore},
      {"v2 a TLV still to come", V2(0x21, 0x11, kIpv4Block + kTlvs).substr(0, 30),
       Status::NeedMore},
      {"v2 bad signature", "\r\n\r\n\0\r\nQUIT\r" + std::string(40, '\0'), Status::Malformed},
      {"v2 signature's NUL missing", "\r\n\r\nX", Status::Malformed},
      {"v2 version 1 in the binary form", V2(0x11, 0x11, kIpv4Block), Status::Malformed},
      {"v2 version 3", V2(0x31, 0x11, kIpv4Block), Status::Malformed},
      {"v2 bad version seen early", kSignature + "\x31", Status::Malformed},
      {"v2 unknown command", V2(0x22, 0x11, kIpv4Block), Status::Malformed},
      {"v2 unknown family", V2(0x21, 0x41, kIpv4Block), Status::Malformed},
      {"v2 unknown protocol", V2(0x21, 0x13, kIpv4Block), Status::Malformed},
      {"v2 length past 4096", V2(0x21, 0x11, kIpv4Block, 4081), Status::Malformed},
      {"v2 length at its most", V2(0x21, 0x11, kIpv4Block, 0xffff), Status::Malformed},
      {"v2 length past the bytes", V2(0x21, 0x11, kIpv4Block, 13), Status::NeedMore},
      {"v2 IPv4 block short", V2(0x21, 0x11, kIpv4Block.substr(0, 11)), Status::Malformed},
      {"v2 IPv6 block short", V2(0x21, 0x21, kIpv4Block), Status::Malformed},
      {"v2 UNIX block short", V2(0x21, 0x31, kIpv6Block), Status::Malformed},
      {"v2 TLV cut short", V2(0x21, 0x11, kIpv4Block + Bytes({0x01, 0, 5, 'h'})),
       Status::Malformed},
      {"v2 TLV head cut short", V2(0x21, 0x11, kIpv4Block + Bytes({0x04, 0})), Status::Malformed},

      // Neither.
      {"a plain request", kRequest, Status::Malformed},
      {"nothing yet", "", Status::NeedMore},
      {"a NUL", std::string(1, '\0'), Status::Malformed},
  };
}

TEST(ProxyHeader, ReadsEachFormAndRefusesEveryMalformation) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const ProxyHeader header = ParseProxyHeader(row.bytes);
    ASSERT_EQ(header.status, row.status);
    if (row.status != Status::Parsed) continue;
    EXPECT_EQ(header.version, row.version);
    EXPECT_EQ(header.local, row.local);
    EXPECT_EQ(SourceText(header), row.source);
    EXPECT_EQ(header.length, row.length);
    EXPECT_EQ(header.tlvLength, row.tlvLength);
    if (!row.local) {
      EXPECT_EQ(header.sourceLength,
                header.source.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
  }
}

// A header is never whole before its last byte: every shorter beginning of one needs
// more, never misreads.
TEST(ProxyHeader, EveryBeginningOfAHeaderNeedsMore) {
  for (const Row& row : Rows()) {
    if (row.status != Status::Parsed) continue;
    SCOPED_TRACE(row.name);
    for (size_t n = 0; n < row.length; ++n)
      ASSERT_EQ(ParseProxyHeader(std::string_view(row.bytes).substr(0, n)).status, Status::NeedMore)
          << n << " bytes";
  }
}

TEST(ProxyHeader, TheTlvsAreLeftWhereTheyStand) {
  const std::string bytes = V2(0x21, 0x11, kIpv4Block + kTlvs);
  const ProxyHeader header = ParseProxyHeader(bytes);
  ASSERT_EQ(header.status, Status::Parsed);
  EXPECT_EQ(bytes.substr(header.tlvOffset, header.tlvLength), kTlvs);
}

}  // namespace
