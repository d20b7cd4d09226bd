/*
 * Tests visibleLauncherNotices, which parses a noti.json body, refuses the whole file when any
 * item breaks a rule, drops hidden items and orders the rest. It also tests
 * validLauncherNoticeItem, the per-item check, and launcherNoticeResultJson, which writes a result
 * as JSON. The helpers build bodies from strings: item gives one item with every standard key, and
 * file wraps items under a schema. Each case can then change a single key and test one rule at its
 * edge.
 */
#include "notices/notices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace sorn;
using namespace sorn::notices;

namespace {

// One item's JSON; `extra` is spliced in after the standard keys (later keys win).
std::string item(const std::string& id, const std::string& extra = "") {
  // The defaults (content "c", sort 0) all pass, so a case fails only for the rule its `extra`
  // breaks.
  return R"({"id":")" + id + R"(","date":"2026-09-25","title":"t","content":"c","sort":0)" +
         (extra.empty() ? "" : "," + extra) + "}";
}

std::string file(const std::vector<std::string>& items, const std::string& schema = "1") {
  // The schema is spliced in raw, so "2" yields a number and a quoted value yields text.
  std::string body = R"({"schema":)" + schema + R"(,"items":[)";
  for (size_t i = 0; i < items.size(); ++i)
    body += (i ? "," : "") + items[i];
  return body + "]}";
}

std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += unit;
  return out;
}

std::string hexId(size_t n) {
  char buf[17];
  // Formats n as 16 lowercase hex digits padded with zeros, for example 200 becomes
  // "00000000000000c8", so every result is a valid, distinct id.
  std::snprintf(buf, sizeof buf, "%016zx", n);
  return buf;
}

// Collects IDs in result order so a whole ordering can be compared at once.
std::vector<std::string> ids(const std::vector<LauncherNotice>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices)
    out.push_back(n.ID);
  return out;
}

const std::string kId = "0123456789abcdef";
const std::string kCjk = "\xE5\x85\xAC";  // 公, three bytes

}  // namespace

TEST(VisibleLauncherNotices, EachRuleAtItsEdge) {
  struct Case {
    std::string name;
    std::string body;
    bool valid;
  };
  // 200 items is the largest accepted count, and 201 must be refused.
  std::vector<std::string> twoHundred;
  for (size_t i = 0; i < 200; ++i)
    twoHundred.push_back(item(hexId(i)));
  auto twoHundredOne = twoHundred;
  twoHundredOne.push_back(item(hexId(200)));

  // Per the cases, an id is exactly 16 lowercase hex digits, and a date needs only the digit shape
  // NNNN-NN-NN, so month 13 passes. A title must have 1 to 80 code points and no CR or LF. Content
  // may hold up to 4000 code points, line breaks included: two \n escapes plus 3998 characters
  // makes 4000. Sort must be an integer from 0 to 9999, and schema must be the number 1. Key names
  // match in any letter case, unknown keys are ignored, and content, sort and pinned are optional.
  const Case cases[] = {
      {"empty items", file({}), true},
      {"plain item", file({item(kId)}), true},
      {"upper-case hex letter", file({item("0123456789abcdeF")}), false},
      {"15-character id", file({item("0123456789abcde")}), false},
      {"17-character id", file({item("0123456789abcdef0")}), false},
      {"month 13, day 45", file({item(kId, R"("date":"2026-13-45")")}), true},
      {"slashes in the date", file({item(kId, R"("date":"2026/09/25")")}), false},
      {"two-digit year", file({item(kId, R"("date":"26-09-25")")}), false},
      {"80 CJK characters", file({item(kId, R"("title":")" + repeat(kCjk, 80) + "\"")}), true},
      {"81 CJK characters", file({item(kId, R"("title":")" + repeat(kCjk, 81) + "\"")}), false},
      {"line break in the title", file({item(kId, R"("title":"a\nb")")}), false},
      {"carriage return in the title", file({item(kId, R"("title":"a\rb")")}), false},
      {"empty title", file({item(kId, R"("title":"")")}), false},
      {"no title", file({R"({"id":")" + kId + R"(","date":"2026-09-25"})"}), false},
      {"4000 code points of content with line breaks",
       file({item(kId, R"("content":")" + repeat("\\n", 2) + repeat(kCjk, 3998) + "\"")}), true},
      {"4001 code points of content",
       file({item(kId, R"("content":")" + repeat("a", 4001) + "\"")}), false},
      {"sort 9999", file({item(kId, R"("sort":9999)")}), true},
      {"sort 10000", file({item(kId, R"("sort":10000)")}), false},
      {"sort -1", file({item(kId, R"("sort":-1)")}), false},
      {"200 items", file(twoHundred), true},
      {"201 items", file(twoHundredOne), false},
      {"schema 2", file({item(kId)}, "2"), false},
      {"no schema", R"({"items":[]})", false},
      {"no items", R"({"schema":1})", false},
      {"null items", R"({"schema":1,"items":null})", false},
      {"hidden item with an invalid id", file({item(kId), item("xyz", R"("hidden":true)")}), false},
      {"keys in other letter cases, unknown keys",
       R"({"SCHEMA":1,"Extra":[1],"ITEMS":[{"Id":")" + kId +
           R"(","DATE":"2026-09-25","Title":"t","more":{"x":1}}]})",
       true},
      {"null values read as missing", file({item(kId, R"("pinned":null,"content":null)")}), true},
      {"string where a bool belongs", file({item(kId, R"("pinned":"yes")")}), false},
      {"string where a number belongs", file({item(kId, R"("sort":"1")")}), false},
      {"fraction as sort", file({item(kId, R"("sort":1.5)")}), false},
      {"schema as text", R"({"schema":"1","items":[]})", false},
      {"an item that is no object", file({"[]"}), false},
      {"items as an object", R"({"schema":1,"items":{}})", false},
      {"two JSON values", file({}) + file({}), false},
      {"not JSON", "schema=1", false},
      {"empty body", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = visibleLauncherNotices(c.body);
    EXPECT_EQ(got.has_value(), c.valid);
    // Every refusal carries the same text, whichever rule failed.
    if (!got) {
      EXPECT_EQ(got.error().text(), "noti.json is invalid");
    }
  }
}

TEST(VisibleLauncherNotices, HiddenItemsAreDroppedAndTheRestKeepTheirFields) {
  auto got = visibleLauncherNotices(
      file({item("00000000000000aa", R"("title":"<b>","content":"x\ny","pinned":true)"),
            item("00000000000000bb", R"("hidden":true)")}));
  ASSERT_TRUE(got) << got.error().text();
  // The title's markup is kept as plain text, and the JSON \n escape becomes a real line break.
  const std::vector<LauncherNotice> want = {
      {"00000000000000aa", "2026-09-25", "<b>", "x\ny", true}};
  EXPECT_EQ(*got, want);
}

TEST(VisibleLauncherNotices, OrderIsPinnedThenNewestThenSortThenIdWithTiesInFileOrder) {
  // File order deliberately scrambled; "dup" items are equal in all four keys and differ only
  // in their titles.
  const std::string body = file({
      item("0000000000000001", R"("date":"2026-01-01")"),
      item("0000000000000002", R"("date":"2026-01-01","pinned":true)"),
      item("0000000000000003", R"("date":"2026-02-01")"),
      item("0000000000000004", R"("date":"2026-03-01","pinned":true)"),
      item("0000000000000006", R"("date":"2026-02-01","sort":5)"),
      item("0000000000000005", R"("date":"2026-02-01","sort":5)"),
      item("0000000000000007", R"("date":"2026-02-01","sort":5,"title":"dup first")"),
      item("0000000000000007", R"("date":"2026-02-01","sort":5,"title":"dup second")"),
      item("0000000000000008", R"("date":"2026-02-01","sort":1)"),
  });
  // Order is pinned first, then date descending, then sort ascending, then id ascending, and the
  // sort is stable. Fixed-width dates compare correctly as strings. For example, items 5 and 6
  // share date 2026-02-01 and sort 5, so the smaller id puts 5 first. Duplicate ids are accepted.
  auto got = visibleLauncherNotices(body);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ids(*got), (std::vector<std::string>{
                           "0000000000000004",  // pinned, newest
                           "0000000000000002",  // pinned
                           "0000000000000003",  // 2026-02-01, sort 0
                           "0000000000000008",  // sort 1
                           "0000000000000005",  // sort 5, smaller id
                           "0000000000000006", "0000000000000007", "0000000000000007",
                           "0000000000000001",  // oldest
                       }));
  // The two items with id 7 tie on every key, so stability alone keeps them in file order.
  EXPECT_EQ((*got)[6].Title, "dup first");
  EXPECT_EQ((*got)[7].Title, "dup second");
}

TEST(ValidLauncherNoticeItem, InvalidBytesCountOneAndAreRefused) {
  const std::string date = "2026-09-25";
  // 79 CJK characters and one stray byte: 80 code points, but not UTF-8.
  EXPECT_FALSE(validLauncherNoticeItem(kId, date, repeat(kCjk, 79) + "\xFF", "", 0));
  // Content is checked for valid UTF-8 as well, not only the title.
  EXPECT_FALSE(validLauncherNoticeItem(kId, date, "t", "ok \xC0\xAF", 0));
  EXPECT_TRUE(validLauncherNoticeItem(kId, date, repeat(kCjk, 80), "", 0));
  // The most negative sort value is refused, as the range check requires.
  EXPECT_FALSE(validLauncherNoticeItem(kId, date, "t", "", INT64_MIN));
}

TEST(LauncherNoticeResultJson, ErrorLeftOutWhenEmptyAndItemsAlwaysAnArray) {
  LauncherNoticeResult ok{.Generation = 3,
                          .OK = true,
                          .Items = {{"00000000000000aa", "2026-09-25", "a<b", "x\ny", true}}};
  EXPECT_EQ(launcherNoticeResultJson(ok),
            R"({"generation":3,"ok":true,"items":[{"id":"00000000000000aa","date":"2026-09-25",)"
            R"("title":"a\u003cb","content":"x\ny","pinned":true}]})");
  // OK defaults to false and Items to empty, which is still written as []; the largest generation
  // is printed digit for digit.
  LauncherNoticeResult failed{.Generation = UINT64_MAX, .Error = "noti.json request failed"};
  EXPECT_EQ(launcherNoticeResultJson(failed), R"({"generation":18446744073709551615,"ok":false,)"
                                              R"("error":"noti.json request failed","items":[]})");
}
