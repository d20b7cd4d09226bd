#include "base/json.h"

#include <gtest/gtest.h>

using namespace sorn;
using namespace sorn::json;

namespace {

Element rootOf(const Result<Document>& doc) {
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().text());
  return doc->root();
}

struct Record {
  std::string name;
  int64_t size = 0;
  std::optional<bool> flag;
  std::optional<std::vector<std::string>> tags;
};

Result<void> readRecord(Element e, Record& r, UnknownKeys unknown = UnknownKeys::Refuse) {
  return readObject(e,
                    {
                        {"name", [&](Element v) { return readString(v, r.name); }},
                        {"size", [&](Element v) { return readInt64(v, r.size); }},
                        {"flag", [&](Element v) { return readOptionalBool(v, r.flag); }},
                        {"tags", [&](Element v) { return readStringList(v, r.tags); }},
                    },
                    unknown);
}

Result<Record> decodeRecord(std::string_view text, UnknownKeys unknown = UnknownKeys::Refuse) {
  SORN_ASSIGN(auto doc, parse(text));
  Record r;
  SORN_TRY(readRecord(doc.root(), r, unknown));
  return r;
}

}  // namespace

TEST(JsonWriter, EscapesStringsByteExactly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      {std::string("\b\t\n\f\r\x01\x1f\x00\x7f", 9), R"("\b\t\n\f\r\u0001\u001f\u0000)"
                                                     "\x7f\""},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a/b", R"("a/b")"},
      {"é中😀", "\"é中😀\""},
      // Invalid UTF-8: every byte that starts no valid sequence becomes one replacement.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},                                 // truncated three-byte sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong solidus
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out) << c.in;
    for (auto style : {Writer::Style::Compact, Writer::Style::Indented}) {
      Writer w(style);
      w.beginArray();
      w.string(c.in);
      w.endArray();
      const std::string expected =
          style == Writer::Style::Compact ? "[" + c.out + "]" : "[\n  " + c.out + "\n]";
      EXPECT_EQ(w.str(), expected);
    }
  }
  Writer w;
  w.beginObject();
  w.field("<k>", "v");
  w.endObject();
  EXPECT_EQ(w.str(), R"({"\u003ck\u003e":"v"})");
}

namespace {

void writeSample(Writer& w) {
  w.beginObject();
  w.field("a", int64_t{1});
  w.key("b");
  w.beginArray();
  w.string("x");
  w.beginObject();
  w.field("n", int64_t{-9223372036854775807 - 1});
  w.field("t", true);
  w.key("z");
  w.null();
  w.endObject();
  w.endArray();
  w.key("c");
  w.beginArray();
  w.endArray();
  w.key("d");
  w.beginObject();
  w.endObject();
  w.field("e", false);
  w.endObject();
}

}  // namespace

TEST(JsonWriter, CompactAndIndentedLayout) {
  Writer compact(Writer::Style::Compact);
  writeSample(compact);
  EXPECT_EQ(
      compact.str(),
      R"({"a":1,"b":["x",{"n":-9223372036854775808,"t":true,"z":null}],"c":[],"d":{},"e":false})");

  Writer indented(Writer::Style::Indented);
  writeSample(indented);
  EXPECT_EQ(indented.str(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    \"x\",\n"
            "    {\n"
            "      \"n\": -9223372036854775808,\n"
            "      \"t\": true,\n"
            "      \"z\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {},\n"
            "  \"e\": false\n"
            "}");

  // What the writer produces, the reader reads back unchanged, escapes included.
  Writer w(Writer::Style::Indented);
  const std::string tricky = "<&>\"\\\n\x01/é\xE2\x80\xA8";
  w.beginObject();
  w.field("name", tricky);
  w.endObject();
  auto r = decodeRecord(w.str());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, tricky);
}

// Written in pieces, a document joins up to the text of an unbroken writer, whatever the piece
// size: a piece only ends where a container closes.
TEST(JsonWriter, PiecesJoinUpToTheWholeText) {
  for (auto style : {Writer::Style::Compact, Writer::Style::Indented}) {
    Writer whole(style);
    writeSample(whole);
    for (size_t size : {size_t{1}, size_t{20}, size_t{1} << 20}) {
      SCOPED_TRACE(size);
      Writer w(style);
      std::vector<std::string> pieces;
      w.setSink(size, [&](std::string_view piece) { pieces.emplace_back(piece); });
      writeSample(w);
      w.flush();
      std::string joined;
      for (const std::string& p : pieces) {
        EXPECT_TRUE(p.ends_with('}') || p.ends_with(']')) << p;
        joined += p;
      }
      EXPECT_EQ(joined, whole.str());
      EXPECT_EQ(pieces.size() > 1, size < whole.str().size());
      EXPECT_TRUE(w.str().empty());
    }
  }
}

TEST(JsonParse, WholeInputMustBeOneValue) {
  EXPECT_TRUE(parse(" \n\t{\"a\":1}\r\n "));
  for (std::string_view bad :
       {"", "  ", "{} x", "{}{}", "1 2", "{\"a\":1", "[1,]", "nul", "\"\xFF\"", "\"\\ud800\""}) {
    auto doc = parse(bad);
    ASSERT_FALSE(doc) << bad;
    EXPECT_TRUE(doc.error().text().starts_with("json: ")) << doc.error().text();
  }
}

// Parsers are handed on from finished documents to new ones; a document still held keeps its
// own, and a big document's parser leaves no trace in the next, smaller one.
TEST(JsonParse, DocumentsKeepTheirValuesWhileParsersAreReused) {
  auto text = [](const Result<Document>& doc) {
    std::string s;
    EXPECT_TRUE(readString(rootOf(doc), s));
    return s;
  };
  Result<Document> held = parse("\"held\"");
  {
    std::string big = "[" + std::string(1 << 20, ' ') + "\"big\"]";
    Result<Document> large = parse(big);
    ASSERT_TRUE(large);
    Result<Document> other = parse("\"other\"");
    EXPECT_EQ(text(other), "other");
  }
  Result<Document> next = parse("\"next\"");
  Result<Document> after = parse("{\"a\":\"after\"}");
  EXPECT_EQ(text(held), "held");
  EXPECT_EQ(text(next), "next");
  std::string a;
  ASSERT_TRUE(readObject(rootOf(after), {{"a", [&](Element v) { return readString(v, a); }}},
                         UnknownKeys::Refuse));
  EXPECT_EQ(a, "after");
}

TEST(JsonParseFirst, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string_view in;
    bool trailing;
    std::string_view rootString;  // for string roots or {"a": string}
  };
  const Case cases[] = {
      {"{\"a\":\"}]\"} {}", true, "}]"},
      {"{\"a\":\"q\\\"}\"}  \n\t", false, "q\"}"},
      {"{\"a\":\"b\\\\\"}x", true, "b\\"},
      {"[1,[2,{\"k\":[]}]]garbage", true, ""},
      {"\"str\"   ", false, "str"},
      {"\"s\\\"t\" \"u\"", true, "s\"t"},
      {"123 456", true, ""},
      {"true,", true, ""},
      {"  {}  ", false, ""},
  };
  // Parsed in place, the bytes past the end are never taken for input: here they would close
  // an object or read as trailing data.
  auto padded = [](std::string_view in) {
    static std::string buffer;
    buffer = std::string(in) + std::string(kPadding, '}');
    return PaddedView(buffer.data(), in.size(), buffer.size());
  };
  for (const auto& c : cases) {
    auto inPlace = parseFirst(padded(c.in));
    ASSERT_TRUE(inPlace) << c.in << ": " << inPlace.error().text();
    EXPECT_EQ(inPlace->trailing, c.trailing) << c.in;
    auto first = parseFirst(c.in);
    ASSERT_TRUE(first) << c.in << ": " << first.error().text();
    EXPECT_EQ(first->trailing, c.trailing) << c.in;
    Element root = first->doc.root();
    std::string got;
    if (root.is_string()) {
      ASSERT_TRUE(readString(root, got));
    } else if (root.is_object()) {
      ASSERT_TRUE(readObject(root, {{"a", [&](Element v) { return readString(v, got); }}},
                             UnknownKeys::Ignore));
    }
    EXPECT_EQ(got, c.rootString) << c.in;
  }
  for (std::string_view bad : {"", " \n", "{\"a\":", "\"open", "]", "{\"a\" 1} {}", "[1,]x"}) {
    EXPECT_FALSE(parseFirst(bad)) << bad;
    EXPECT_FALSE(parseFirst(padded(bad))) << bad;
  }
}

TEST(JsonReadObject, MatchesKeysExactlyThenByCaseFolding) {
  auto r = decodeRecord(R"({"NAME":"a","Size":7,"FLAG":false,"tAgS":["x"]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->size, 7);
  EXPECT_EQ(r->flag, false);
  EXPECT_EQ(r->tags, std::vector<std::string>{"x"});

  // U+212A KELVIN SIGN and U+017F LONG S fold to k and s.
  std::string key;
  auto doc = parse("{\"\xE2\x84\xAA\xC5\xBF\":\"v\"}");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(readObject(doc->root(), {{"ks", [&](Element v) { return readString(v, key); }}},
                         UnknownKeys::Refuse));
  EXPECT_EQ(key, "v");

  // An exact match wins over a field that matches only by case.
  std::string lower, upper;
  doc = parse(R"({"A":"upper","a":"lower"})");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(readObject(doc->root(),
                         {{"a", [&](Element v) { return readString(v, lower); }},
                          {"A", [&](Element v) { return readString(v, upper); }}},
                         UnknownKeys::Refuse));
  EXPECT_EQ(lower, "lower");
  EXPECT_EQ(upper, "upper");

  // Duplicates: the later one wins, whichever spelling it uses.
  r = decodeRecord(R"({"size":1,"SIZE":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 2);
}

TEST(JsonReadObject, UnknownKeysAndNulls) {
  auto r = decodeRecord(R"({"name":"a","bogus":{"deep":[1]}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: unknown field \"bogus\"");
  r = decodeRecord(R"({"name":"a","bogus":{"deep":[1]}})", UnknownKeys::Ignore);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "a");

  // null leaves scalars untouched and makes lists and optionals absent; [] stays present.
  auto doc = parse(R"({"name":null,"size":null,"flag":null,"tags":null})");
  ASSERT_TRUE(doc);
  Record kept{"keep", 5, true, std::vector<std::string>{"t"}};
  ASSERT_TRUE(readRecord(doc->root(), kept));
  EXPECT_EQ(kept.name, "keep");
  EXPECT_EQ(kept.size, 5);
  EXPECT_EQ(kept.flag, std::nullopt);
  EXPECT_EQ(kept.tags, std::nullopt);

  r = decodeRecord(R"({"tags":[]})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->tags.has_value());
  EXPECT_TRUE(r->tags->empty());
  r = decodeRecord("{}");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->tags.has_value());

  doc = parse("null");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(readRecord(doc->root(), kept));
}

TEST(JsonReadObject, KindErrorsNameTheField) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"size":"1"})", R"(json: cannot unmarshal string into int64 field "size")"},
      {R"({"size":1.0})", R"(json: cannot unmarshal non-integer number into int64 field "size")"},
      {R"({"size":1e2})", R"(json: cannot unmarshal non-integer number into int64 field "size")"},
      {R"({"size":9223372036854775808})",
       R"(json: cannot unmarshal out-of-range number into int64 field "size")"},
      {R"({"name":1})", R"(json: cannot unmarshal number into string field "name")"},
      {R"({"flag":"true"})", R"(json: cannot unmarshal string into bool field "flag")"},
      {R"({"tags":"x"})", R"(json: cannot unmarshal string into array field "tags")"},
      {R"({"tags":[1]})", R"(json: cannot unmarshal number into string field "tags")"},
      {R"([])", R"(json: cannot unmarshal array into object value)"},
  };
  for (const auto& c : cases) {
    auto r = decodeRecord(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.error);
  }

  // Nested records give the path of keys, as declared.
  struct Outer {
    std::optional<std::vector<Record>> files;
  } outer;
  auto doc = parse(R"({"Files":[{"name":"a"},{"size":true}]})");
  ASSERT_TRUE(doc);
  auto r = readObject(doc->root(),
                      {{"files",
                        [&](Element v) {
                          return readListOf(v, outer.files, [](Element item, Record& rec) {
                            return readRecord(item, rec);
                          });
                        }}},
                      UnknownKeys::Refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(json: cannot unmarshal bool into int64 field "files.size")");
}

TEST(JsonReadScalars, IntegersAndStrings) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> value;  // nullopt: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"-1E0", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.in);
    ASSERT_TRUE(doc) << c.in;
    int64_t v = 42;
    auto r = readInt64(doc->root(), v);
    EXPECT_EQ(r.has_value(), c.value.has_value()) << c.in;
    EXPECT_EQ(v, c.value.value_or(42)) << c.in;
  }
  // Beyond 64 bits the document itself is refused.
  EXPECT_FALSE(parse("100000000000000000000000"));

  std::string s;
  ASSERT_TRUE(readString(rootOf(parse(R"("a\/b\u00e9\u0000\ud83d\ude00")")), s));
  EXPECT_EQ(s, std::string("a/b\xC3\xA9\0\xF0\x9F\x98\x80", 10));
}
