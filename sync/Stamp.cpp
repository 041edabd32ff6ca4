// Cutting the UTC stamp out of a time page: the stretch that ends with the marker
// and begins after the last ">" in front of it.
#include "sync/Stamp.h"

#include <string_view>

size_t FindStampMarker(std::u16string_view text) {
  // The lower-case marker wins wherever it stands.
  const size_t lower = text.find(u"utc");
  return lower != std::u16string_view::npos ? lower : text.find(u"UTC");
}

StampResult ExtractStamp(const std::u16string& page) {
  // A 0 byte ends what the service meant to say; the marker is looked for only
  // in front of it.
  const std::u16string_view searchable = std::u16string_view(page).substr(0, page.find(u'\0'));

  const size_t marker = FindStampMarker(searchable);
  if (marker == std::u16string_view::npos) return {};

  StampResult result;
  result.found = true;
  result.stamp = page.substr(0, marker + 3);
  const size_t lastTag = result.stamp.rfind(u'>');
  if (lastTag != std::u16string::npos) result.stamp.erase(0, lastTag + 1);
  result.reportable = result.stamp.find(u':') != std::u16string::npos && result.stamp.size() > 6;
  return result;
}
