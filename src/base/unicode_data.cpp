#include "base/unicode_data.h"

#include <algorithm>

namespace sorn {
namespace {
#include "sorn/unicode_tables.inc"
}  // namespace

char32_t lowerCodePoint(char32_t cp) {
  return mapByTable(kLowerTable, cp);
}

char32_t foldCodePoint(char32_t cp) {
  return mapByTable(kFoldTable, cp);
}

bool graphicCodePoint(char32_t cp) {
  return inRanges(kGraphicRanges, cp);
}

char32_t mapByTable(std::span<const CaseMapping> table, char32_t cp) {
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const CaseMapping& m, char32_t c) { return m.from < c; });
  return it != table.end() && it->from == cp ? it->to : cp;
}

bool inRanges(std::span<const CodePointRange> ranges, char32_t cp) {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), cp,
                             [](const CodePointRange& r, char32_t c) { return r.last < c; });
  return it != ranges.end() && it->first <= cp;
}

}  // namespace sorn
