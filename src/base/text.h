#pragma once
// Hexadecimal, UTF-8 and Unicode helpers (case, white space, quoting), RFC 3339 times.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sorn {

// Lower-case hexadecimal, two digits a byte.
std::string hexEncode(std::span<const uint8_t> bytes);
// Either letter case; nullopt for odd length or a non-hex character.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);
// Exactly `length` characters of 0-9a-f.
bool isLowerHex(std::string_view text, size_t length);

bool validUtf8(std::string_view s);
// Code points of valid UTF-8 (invalid bytes count one each).
size_t codePointCount(std::string_view s);
// A to Z as a to z; every other byte kept.
std::string asciiLower(std::string_view s);
// Unicode lower-case mapping per code point (u_tolower); invalid bytes kept as they are.
std::string toLowerUnicode(std::string_view s);
// Unicode simple case folding per code point (u_foldCase).
std::string foldCase(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
// `text` in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v, other
// characters that are neither graphic nor a plain space as \xNN, \uNNNN or \UNNNNNNNN, invalid
// UTF-8 bytes as \xNN.
std::string quoteText(std::string_view text);

// Unicode white space (the ASCII blanks, NEL, no-break space and the Zs, Zl and Zp spaces):
// the byte length of the one that starts at s[i], or 0. Invalid bytes are not white space.
size_t whiteSpaceAt(std::string_view s, size_t i);
// `s` without the white space at either end.
std::string_view trimSpace(std::string_view s);
// The words of `s`, split at runs of white space; none for a blank text.
std::vector<std::string_view> splitWords(std::string_view s);

// RFC 3339 in UTC with fractional seconds, trailing zeros dropped, "Z" zone:
// 2026-09-25T02:29:40.5Z, or 2026-09-25T02:29:40Z when whole.
std::string formatRfc3339(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

}  // namespace sorn
