#pragma once
// Per-code-point Unicode data, the same on every platform: tables made from the build machine's
// ICU (tools/unicode), since Windows' own ICU is missing before Windows 10 1903 and players'
// Linux systems have other ICU versions than the one the launcher is built with.

#include <span>

namespace sorn {

// Simple lower-case mapping (ICU u_tolower).
char32_t lowerCodePoint(char32_t cp);
// Simple case folding, default rules (ICU u_foldCase with U_FOLD_CASE_DEFAULT).
char32_t foldCodePoint(char32_t cp);
// Visible: not a control, format, surrogate or unassigned code point, nor white space (ICU
// u_isgraph).
bool graphicCodePoint(char32_t cp);

// One entry of a mapping table: `from` maps to `to`; code points not listed map to themselves.
struct CaseMapping {
  char32_t from;
  char32_t to;
};
// Looks `cp` up in a table sorted by `from`.
char32_t mapByTable(std::span<const CaseMapping> table, char32_t cp);

// The code points from `first` to `last`, both included.
struct CodePointRange {
  char32_t first;
  char32_t last;
};
// Whether `cp` lies in one of `ranges`, which are sorted and do not overlap.
bool inRanges(std::span<const CodePointRange> ranges, char32_t cp);

}  // namespace sorn
