// The Windows build takes its Unicode data from tables made from ICU (tools/unicode); they must
// give what ICU gives, for every code point.

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "base/unicode_data.h"

namespace sorn {
namespace {
#include "sorn/unicode_tables.inc"
}  // namespace

TEST(UnicodeTables, GiveWhatICUGivesForEveryCodePoint) {
  size_t lowerDiffs = 0, foldDiffs = 0, graphicDiffs = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (mapByTable(kLowerTable, cp) != char32_t(u_tolower(UChar32(cp))))
      ++lowerDiffs;
    if (mapByTable(kFoldTable, cp) != char32_t(u_foldCase(UChar32(cp), U_FOLD_CASE_DEFAULT)))
      ++foldDiffs;
    if (inRanges(kGraphicRanges, cp) != bool(u_isgraph(UChar32(cp))))
      ++graphicDiffs;
  }
  EXPECT_EQ(lowerDiffs, 0u);
  EXPECT_EQ(foldDiffs, 0u);
  EXPECT_EQ(graphicDiffs, 0u);
}

}  // namespace sorn
