// SPDX-License-Identifier: MIT
// Cutting the stamp out of a time page: where it ends, where it begins, and when
// it is worth reporting.
#include "sync/Stamp.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct StampCase {
  const char* name;
  std::u16string page;
  bool found;
  // Empty in the rows where no marker is found.
  std::u16string stamp;
  bool reportable;
};

// A page holding a 0 byte, which the fetch keeps as a character 0.
std::u16string WithZero(std::u16string before, std::u16string after) {
  // The zero is added as a character, because a literal with a zero inside would end there when
  // turned into a string from its pointer.
  return before + u'\0' + after;
}

class ExtractStampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(ExtractStampTest, CutsAndJudges) {
  const StampCase& c = GetParam();
  // A copy of its own, compared with the case at the end to show that cutting leaves the page as
  // it was.
  const std::u16string page = c.page;
  const StampResult result = ExtractStamp(page);
  EXPECT_EQ(result.found, c.found);
  EXPECT_EQ(result.stamp, c.stamp);
  EXPECT_EQ(result.reportable, c.reportable);
  EXPECT_EQ(page, c.page);
}

// The stamp runs from behind the last ">" in front of the marker, or from the start of the page,
// through the marker itself. A lower-case marker is looked for first, even inside a word:
// "cutcost" holds "utc", so the stamp is "cutc" although a proper time follows. The search ends at
// the first character 0. A stamp is reportable with at least seven characters and a colon: "1:2
// UTC" has seven, "1:2UTC" six.
const StampCase kStampCases[] = {
    {"TimeInsideTags", u"<td>12:34:56 UTC</td>", true, u"12:34:56 UTC", true},
    {"LowerCaseMarker", u"<td>12:34:56 utc</td>", true, u"12:34:56 utc", true},
    {"LowerCaseWinsOverEarlierUpperCase", u"<b>UTC</b> 11:00:00 UTC 12:00:00 utc <i>UTC</i>", true,
     u" 11:00:00 UTC 12:00:00 utc", true},
    {"LowerCaseInsideAWordWins", u"<p>cutcost 12:00:00 UTC", true, u"cutc", false},
    {"MixedCaseIsNoMarker", u"<td>12:34:56 Utc uTC UtC</td>", false, u"", false},
    {"NoMarker", u"<html><body>no time here</body></html>", false, u"", false},
    {"EmptyPage", u"", false, u"", false},
    {"MarkerBehindZeroIsNotSearched", WithZero(u"<td>12:34:56 ", u"UTC</td>"), false, u"", false},
    {"LowerCaseBehindZeroDoesNotWin", WithZero(u"<td>12:34:56 UTC", u" 01:02:03 utc"), true,
     u"12:34:56 UTC", true},
    {"MarkerRightAfterTag", u"<td>UTC</td>", true, u"UTC", false},
    {"MarkerAtStartOfPage", u"UTC 12:34:56", true, u"UTC", false},
    {"TimeWrappedInMarkup", u"<b>10:20:30</b> UTC", true, u" UTC", false},
    {"LastTagInFrontOfMarkerCounts", u"<a>1</a><b>09:08:07 UTC</b>", true, u"09:08:07 UTC", true},
    {"NoTagKeepsPageFromItsStart", u"Time\r\n12:34:56 UTC\r\nend", true, u"Time\r\n12:34:56 UTC",
     true},
    {"BlanksInFrontOfTimeKept", u"<td>\t 12:34:56 UTC", true, u"\t 12:34:56 UTC", true},
    {"SevenCharactersWithColonReportable", u">1:2 UTC", true, u"1:2 UTC", true},
    {"SixCharactersNotReportable", u">1:2UTC", true, u"1:2UTC", false},
    {"NoColonNotReportable", u">12 34 56 UTC", true, u"12 34 56 UTC", false},
};

INSTANTIATE_TEST_SUITE_P(Pages, ExtractStampTest, ::testing::ValuesIn(kStampCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
