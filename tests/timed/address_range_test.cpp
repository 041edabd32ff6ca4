// SPDX-License-Identifier: MIT
// The balancers' addresses as the command line names them: IPv4 and IPv6 ranges, an
// IPv4 address and its IPv6-mapped form the same.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "timed/AddressRange.h"

namespace {

AddressKey Key(const char* text) {
  sockaddr_storage address{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1) {
    address.ss_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr), 1)
        << text;
    address.ss_family = AF_INET6;
  }
  return KeyOf(address);
}

TEST(AddressRange, HoldsWhatItsPrefixCovers) {
  struct Row {
    const char* name;
    const char* range;
    const char* address;
    bool in;
  } rows[] = {
      {"an IPv4 address alone", "192.0.2.1", "192.0.2.1", true},
      {"the next IPv4 address", "192.0.2.1", "192.0.2.2", false},
      {"an IPv4 network", "192.0.2.0/24", "192.0.2.200", true},
      {"past the IPv4 network", "192.0.2.0/24", "192.0.3.1", false},
      {"an IPv4 prefix off a byte's edge", "10.64.0.0/10", "10.127.255.255", true},
      {"past that prefix", "10.64.0.0/10", "10.128.0.0", false},
      {"host bits set are dropped", "192.0.2.77/24", "192.0.2.1", true},
      {"the IPv6-mapped form of an IPv4 range", "192.0.2.0/24", "::ffff:192.0.2.9", true},
      {"an IPv4 address in a mapped range", "::ffff:192.0.2.0/120", "192.0.2.9", true},
      {"IPv4 everything", "0.0.0.0/0", "203.0.113.1", true},
      {"IPv4 everything is no IPv6 address", "0.0.0.0/0", "2001:db8::1", false},
      {"an IPv6 address alone", "2001:db8::1", "2001:db8::1", true},
      {"an IPv6 network", "2001:db8::/32", "2001:db8:ffff::1", true},
      {"past the IPv6 network", "2001:db8::/32", "2001:db9::1", false},
      {"IPv6 everything holds IPv4 too", "::/0", "192.0.2.1", true},
      {"the IPv6 loopback is not IPv4's", "::1", "127.0.0.1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<AddressRange> range = ParseAddressRange(row.range);
    ASSERT_TRUE(range);
    EXPECT_EQ(InRange(*range, Key(row.address)), row.in);
  }
}

TEST(AddressRange, RefusesWhatIsNoNumericRange) {
  for (const char* text : {"", "/24", "localhost", "192.0.2.1/", "192.0.2.1/33", "2001:db8::/129",
                           "192.0.2.1/-1", "192.0.2.1/+8", "192.0.2.1/8x", "192.0.2.1/0024",
                           "192.0.2.1/24/8", "192.0.2", "[::1]", "::1%lo"}) {
    EXPECT_FALSE(ParseAddressRange(text)) << text;
  }
}

}  // namespace
