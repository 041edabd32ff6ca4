// Cutting the UTC stamp out of a time page. Pure text work.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct StampResult {
  bool found = false;       // a marker "utc" or "UTC" stands in the searchable part
  std::u16string stamp;     // the cut-out stamp, marker included; empty unless found
  bool reportable = false;  // the stamp holds ":" and is longer than 6 characters
};

StampResult ExtractStamp(const std::u16string& page);

// Where the marker stands: the first "utc", or only where there is none the first
// "UTC"; npos when neither does.
size_t FindStampMarker(std::u16string_view text);
