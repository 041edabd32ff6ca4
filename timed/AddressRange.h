// SPDX-License-Identifier: MIT
// A range of client addresses, ADDR[/PREFIX], as the command line names the balancers
// whose PROXY header the service takes. IPv4 is kept in its IPv6-mapped form, so that
// 192.0.2.1 and ::ffff:192.0.2.1 are one address.
#pragma once

#include <optional>
#include <string_view>

#include "timed/ConnectionTable.h"

struct AddressRange {
  AddressKey base;      // the bits past the prefix are zero
  unsigned prefix = 0;  // in the mapped form: an IPv4 prefix counts 96 more
  bool operator==(const AddressRange&) const = default;
};

// A numeric IPv4 or IPv6 address with an optional prefix length (32 or 128 when none);
// nothing for anything else. Bits set past the prefix are dropped.
std::optional<AddressRange> ParseAddressRange(std::string_view text);

bool InRange(const AddressRange& range, const AddressKey& address);
