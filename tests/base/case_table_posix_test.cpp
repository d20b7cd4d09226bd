// The Windows build maps case through a table made from ICU (tools/casemap); it must give what
// ICU gives, for every code point.

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "base/case_mapping.h"

namespace sorn {
namespace {
#include "sorn/case_mapping_table.inc"
}  // namespace

TEST(CaseTable, MapsEveryCodePointAsICUDoes) {
  size_t lowerDiffs = 0, foldDiffs = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (mapByTable(kLowerTable, cp) != char32_t(u_tolower(UChar32(cp))))
      ++lowerDiffs;
    if (mapByTable(kFoldTable, cp) != char32_t(u_foldCase(UChar32(cp), U_FOLD_CASE_DEFAULT)))
      ++foldDiffs;
  }
  EXPECT_EQ(lowerDiffs, 0u);
  EXPECT_EQ(foldDiffs, 0u);
}

}  // namespace sorn
