#include <unicode/uchar.h>

#include "base/unicode_data.h"

namespace sorn {

char32_t lowerCodePoint(char32_t cp) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

char32_t foldCodePoint(char32_t cp) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

bool graphicCodePoint(char32_t cp) {
  return u_isgraph(static_cast<UChar32>(cp)) != 0;
}

}  // namespace sorn
