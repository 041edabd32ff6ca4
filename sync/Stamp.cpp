// SPDX-License-Identifier: MIT
// Cutting the UTC stamp out of a time page: the stretch that ends with the marker
// and begins after the last ">" in front of it.
#include "sync/Stamp.h"

#include <string_view>

namespace {

constexpr std::u16string_view kLowerMarker = u"utc";
constexpr std::u16string_view kUpperMarker = u"UTC";

}  // namespace

std::u16string PageTextFromBytes(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  for (char byte : bytes) text.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
  return text;
}

size_t FindStampMarker(std::u16string_view text) {
  // The lower-case marker wins wherever it stands.
  const size_t lower = text.find(kLowerMarker);
  return lower != std::u16string_view::npos ? lower : text.find(kUpperMarker);
}

std::u16string_view SearchablePart(std::u16string_view page) {
  // A 0 byte ends what the service meant to say.
  return page.substr(0, page.find(u'\0'));
}

size_t StampEnd(std::u16string_view page) {
  const size_t marker = FindStampMarker(SearchablePart(page));
  return marker == std::u16string_view::npos ? marker : marker + kLowerMarker.size();
}

bool StampSettled(std::u16string_view page) {
  // Later characters can only add later markers; only a first "utc" outranks them all.
  const std::u16string_view searchable = SearchablePart(page);
  return searchable.size() < page.size() ||
         searchable.find(kLowerMarker) != std::u16string_view::npos;
}

StampResult ExtractStamp(const std::u16string& page) {
  const size_t end = StampEnd(page);
  if (end == std::u16string_view::npos) return {};

  StampResult result;
  result.found = true;
  result.stamp = page.substr(0, end);
  const size_t lastTag = result.stamp.rfind(u'>');
  if (lastTag != std::u16string::npos) result.stamp.erase(0, lastTag + 1);
  result.reportable = result.stamp.find(u':') != std::u16string::npos && result.stamp.size() > 6;
  return result;
}
