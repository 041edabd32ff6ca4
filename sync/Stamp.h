// SPDX-License-Identifier: MIT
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

// Page text of the bytes a read delivered: one character per byte, in order, each with
// the byte's value (0 to 255) as its code. No decoding, nothing dropped.
std::u16string PageTextFromBytes(std::string_view bytes);

StampResult ExtractStamp(const std::u16string& page);

// Where the marker stands: the first "utc", or only where there is none the first
// "UTC"; npos when neither does.
size_t FindStampMarker(std::u16string_view text);

// The part of a page the marker is looked for in: the characters in front of its first
// character 0, or the whole page where it holds none.
std::u16string_view SearchablePart(std::u16string_view page);

// How many characters from the page's start the stamp's cut takes: through the end of
// the marker. npos when the page holds no marker.
size_t StampEnd(std::u16string_view page);

// True when no characters added to the end of `page` can change the stamp cut from it:
// a "utc" already stands in its searchable part, or that part has ended at a character 0.
bool StampSettled(std::u16string_view page);
