#include "base/text.h"

#include <gtest/gtest.h>

using namespace sorn;
using namespace std::chrono;

TEST(Hex, EncodeDecodeAndCheck) {
  const std::vector<uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hexEncode(bytes), "000fa0ff");
  EXPECT_EQ(hexEncode({}), "");
  EXPECT_EQ(hexDecode("000fa0ff"), bytes);
  EXPECT_EQ(hexDecode("000FA0Ff"), bytes);
  EXPECT_EQ(hexDecode(""), std::vector<uint8_t>{});
  for (std::string_view bad : {"0", "abc", "0g", " 00", "00 ", "0x00", "+0"})
    EXPECT_EQ(hexDecode(bad), std::nullopt) << bad;

  EXPECT_TRUE(isLowerHex("0123456789abcdef", 16));
  EXPECT_FALSE(isLowerHex("0123456789abcdeF", 16));
  EXPECT_FALSE(isLowerHex("0123456789abcdef", 15));
  EXPECT_FALSE(isLowerHex("0123456789abcdeg", 16));
  EXPECT_TRUE(isLowerHex("", 0));
}

TEST(Utf8, ValidityAndCount) {
  struct Case {
    std::string s;
    bool valid;
    size_t count;
  };
  const Case cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"é中😀", true, 3},
      {std::string("a\0b", 3), true, 3},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, 2},  // U+FFFF, U+10FFFF
      {"a\xFF", false, 2},
      {"\xC0\xAF", false, 2},          // overlong
      {"\xE0\x80\xAF", false, 3},      // overlong
      {"\xED\xA0\x80", false, 3},      // surrogate
      {"\xF4\x90\x80\x80", false, 4},  // above U+10FFFF
      {"\xE4\xB8", false, 2},          // truncated
      {"\x80x", false, 2},             // lone continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUtf8(c.s), c.valid) << c.s;
    EXPECT_EQ(codePointCount(c.s), c.count) << c.s;
  }
}

TEST(QuoteText, EscapesWhatIsNotVisible) {
  EXPECT_EQ(quoteText(""), R"("")");
  EXPECT_EQ(quoteText("a\"b\\c d"), R"("a\"b\\c d")");
  EXPECT_EQ(quoteText("ws\r\n\t\v\f\x01\x7f"), R"("ws\r\n\t\v\f\x01\x7f")");
  EXPECT_EQ(quoteText("\xef\xbb\xbf"
                      "1 \xc3\xa9\xe2\x80\xa8"),
            R"("\ufeff1 é\u2028")");
  EXPECT_EQ(quoteText("a\xff"
                      "b\xc3"),
            R"("a\xffb\xc3")");
  // Beyond the BMP: an emoji stays, a tag character (format) is escaped.
  EXPECT_EQ(quoteText("\xf0\x9f\x98\x80\xf3\xa0\x80\x81"), "\"\xf0\x9f\x98\x80\\U000e0001\"");
}

TEST(CaseMapping, LowerFoldAndCompare) {
  // Per code point: no final-sigma rule, U+0130 maps to a plain i, KELVIN SIGN to k.
  EXPECT_EQ(toLowerUnicode("C:\\Games\\ÀÉÎ ΣΑΣ \xC4\xB0 \xE2\x84\xAA"), "c:\\games\\àéî σασ i k");
  EXPECT_EQ(toLowerUnicode("A\xFF"
                           "B"),
            "a\xFF"
            "b");
  // Simple folding: ß stays one character, long s and final sigma fold.
  EXPECT_EQ(foldCase("Straße ſ ς Σ"), "straße s σ σ");
  EXPECT_EQ(foldCase("X\xC0Y"), "x\xC0y");

  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"downloadProfile", "DOWNLOADPROFILE", true},
      {"key",
       "\xE2\x84\xAA"
       "ey",
       true},                   // KELVIN SIGN
      {"s", "\xC5\xBF", true},  // LONG S
      {"ΣΑΣ", "σας", true},
      {"straße", "STRASSE", false},
      {"a", "ab", false},
      {"", "", true},
      {"a\xFF", "A\xFF", true},
      {"a\xFF", "a\xFE", false},
      {"i", "\xC4\xB0", false},  // İ has no simple folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Rfc3339, FormatInUtcWithShortestFraction) {
  const auto base = sys_days{2026y / September / 25} + 2h + 29min + 40s;
  struct Case {
    system_clock::time_point t;
    std::string_view text;
  };
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {base, "2026-09-25T02:29:40Z"},
      {base + 500ms, "2026-09-25T02:29:40.5Z"},
      {base + 123456789ns, "2026-09-25T02:29:40.123456789Z"},
      {base + 100ns, "2026-09-25T02:29:40.0000001Z"},
      {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRfc3339(c.t), c.text);
    auto back = parseRfc3339(c.text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(Rfc3339, ParseOffsetsAndRefusals) {
  const auto utc = sys_days{2026y / September / 25} + 2h + 29min + 40s;
  struct Case {
    std::string_view text;
    system_clock::time_point t;
  };
  const Case cases[] = {
      {"2026-09-25T10:29:40+08:00", utc},
      {"2026-09-24T21:59:40.25-04:30", utc + 250ms},
      {"2026-09-25T02:29:40+00:00", utc},
      {"2026-09-25t02:29:40z", utc},
      {"2026-09-25T02:29:40.1234567891Z", utc + 123456789ns},  // beyond nanoseconds: dropped
  };
  for (const auto& c : cases) {
    auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(*t, c.t) << c.text;
  }
  for (std::string_view bad :
       {"", "2026-09-25", "2026-09-25T02:29:40", "2026-09-25 02:29:40Z", "2026-9-25T02:29:40Z",
        "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-09-25T24:00:00Z",
        "2026-09-25T02:60:00Z", "2026-09-25T02:29:60Z", "2026-09-25T02:29:40.Z",
        "2026-09-25T02:29:40+0800", "2026-09-25T02:29:40+24:00", "2026-09-25T02:29:40Zx",
        "2026-09-25T02:29:40 Z", "9999-12-31T23:59:59Z"}) {
    auto t = parseRfc3339(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_TRUE(t.error().text().starts_with("invalid RFC 3339 time")) << t.error().text();
  }
}

TEST(WhiteSpace, TrimAndSplitAtUnicodeSpace) {
  struct Case {
    std::string s;
    std::string trimmed;
    std::vector<std::string_view> words;
  };
  // U+3000 ideographic space, U+00A0 no-break space, U+0085 NEL, U+2028 line separator; a
  // U+200B zero width space is not white space, and neither is an invalid byte.
  const Case cases[] = {
      {"", "", {}},
      {" \t\r\n\v\f", "", {}},
      {"texture 1", "texture 1", {"texture", "1"}},
      {"\xE3\x80\x80 a\xC2\xA0\xC2\x85 b\t\xE2\x80\xA8", "a\xC2\xA0\xC2\x85 b", {"a", "b"}},
      {"a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},
      {"\xFF x \xE3\x80", "\xFF x \xE3\x80", {"\xFF", "x", "\xE3\x80"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.s), c.trimmed) << c.s;
    EXPECT_EQ(splitWords(c.s), c.words) << c.s;
  }
}
