#pragma once
// Internal to base: one strict UTF-8 decoding step, shared by the JSON writer and the text
// helpers so that both agree on what an invalid byte is.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sorn::detail {

struct Utf8Step {
  char32_t codePoint;  // meaningful only when length > 0
  size_t length;       // bytes taken; 0 when the byte at the position starts no valid sequence
};

// Decodes the code point at s[i] (i < s.size()). Overlong forms, surrogates and values above
// U+10FFFF are invalid; an invalid sequence is reported one byte at a time (length 0), so each
// such byte counts as one replacement.
inline Utf8Step decodeUtf8(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80)
    return {b0, 1};
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (byte(i + k) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1))
      return {0, 0};
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(i + 1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2))
      return {0, 0};
    const uint8_t b1 = byte(i + 1);
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0))
      return {0, 0};  // overlong, or a surrogate
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (byte(i + 2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3))
      return {0, 0};
    const uint8_t b1 = byte(i + 1);
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90))
      return {0, 0};  // overlong, or above U+10FFFF
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 |
                                  (byte(i + 2) & 0x3F) << 6 | (byte(i + 3) & 0x3F)),
            4};
  }
  return {0, 0};
}

}  // namespace sorn::detail
