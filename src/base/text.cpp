#include "base/text.h"

#include <fmt/format.h>

#include <array>

#include "base/unicode_data.h"
#include "base/utf8_decode.h"

namespace sorn {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Maps every valid code point through `map` and keeps invalid bytes as they are.
template <class Map>
std::string mapCodePoints(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const detail::Utf8Step step = detail::decodeUtf8(s, i);
    if (step.length == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    appendUtf8(out, map(step.codePoint));
    i += step.length;
  }
  return out;
}

}  // namespace

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return out;
}

std::string hexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::optional<std::vector<uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0)
    return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool isLowerHex(std::string_view text, size_t length) {
  if (text.size() != length)
    return false;
  // A table and no early exit: digests are random, so per-character branches mispredict.
  static constexpr auto kLowerHex = [] {
    std::array<bool, 256> t{};
    for (char c = '0'; c <= '9'; ++c)
      t[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'f'; ++c)
      t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  bool all = true;
  for (char c : text)
    all &= kLowerHex[static_cast<unsigned char>(c)];
  return all;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = detail::decodeUtf8(s, i).length;
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

size_t codePointCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = detail::decodeUtf8(s, i).length;
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

std::string toLowerUnicode(std::string_view s) {
  // Nearly every text we lower (paths, names) is ASCII, whose lower case needs no tables.
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return mapCodePoints(s, lowerCodePoint);
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string foldCase(std::string_view s) {
  return mapCodePoints(s, foldCodePoint);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      // ASCII letters fold among themselves only (U+212A KELVIN SIGN and U+017F LONG S fold
      // to 'k' and 's', which the general path below covers).
      auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
      if (lower(ca) != lower(cb))
        return false;
      ++i;
      ++j;
      continue;
    }
    const detail::Utf8Step sa = detail::decodeUtf8(a, i);
    const detail::Utf8Step sb = detail::decodeUtf8(b, j);
    if (sa.length == 0 || sb.length == 0) {
      // Invalid bytes match only the same byte.
      if (sa.length != sb.length || ca != cb)
        return false;
      ++i;
      ++j;
      continue;
    }
    if (sa.codePoint != sb.codePoint && foldCodePoint(sa.codePoint) != foldCodePoint(sb.codePoint))
      return false;
    i += sa.length;
    j += sb.length;
  }
  return i == a.size() && j == b.size();
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const detail::Utf8Step step = detail::decodeUtf8(text, i);
    if (step.length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[i]));
      ++i;
      continue;
    }
    const char32_t c = step.codePoint;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c == ' ' || graphicCodePoint(c))
          out.append(text.substr(i, step.length));
        else if (c < 0x80)
          out += fmt::format("\\x{:02x}", unsigned(c));
        else if (c < 0x10000)
          out += fmt::format("\\u{:04x}", unsigned(c));
        else
          out += fmt::format("\\U{:08x}", unsigned(c));
    }
    i += step.length;
  }
  return out + "\"";
}

size_t whiteSpaceAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80)
    return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
  const detail::Utf8Step step = detail::decodeUtf8(s, i);
  if (step.length == 0)
    return 0;
  const char32_t cp = step.codePoint;
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? step.length : 0;
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = whiteSpaceAt(s, begin);
    if (n == 0)
      break;
    begin += n;
  }
  // White space is found by decoding forwards, so the end is the end of the last other byte.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    const size_t n = whiteSpaceAt(s, i);
    if (n == 0)
      end = ++i;
    else
      i += n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = 0;
  bool inWord = false;
  for (size_t i = 0; i < s.size();) {
    const size_t n = whiteSpaceAt(s, i);
    if (n == 0) {
      if (!inWord)
        start = i;
      inWord = true;
      ++i;
      continue;
    }
    if (inWord)
      words.push_back(s.substr(start, i - start));
    inWord = false;
    i += n;
  }
  if (inWord)
    words.push_back(s.substr(start));
  return words;
}

}  // namespace sorn
