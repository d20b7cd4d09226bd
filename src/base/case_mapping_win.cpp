#include "base/case_mapping.h"

namespace sorn {
namespace {
#include "sorn/case_mapping_table.inc"
}  // namespace

char32_t lowerCodePoint(char32_t cp) {
  return mapByTable(kLowerTable, cp);
}

char32_t foldCodePoint(char32_t cp) {
  return mapByTable(kFoldTable, cp);
}

}  // namespace sorn
