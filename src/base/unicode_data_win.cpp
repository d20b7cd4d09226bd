#include "base/unicode_data.h"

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

}  // namespace sorn
