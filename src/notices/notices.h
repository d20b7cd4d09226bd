#pragma once
// The operators' notices as the page receives them, the strict checks of a noti.json file,
// and the order in which the visible items are shown.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sorn::notices {

// One visible item.
struct LauncherNotice {
  std::string ID;
  std::string Date;  // YYYY-MM-DD
  std::string Title;
  std::string Content;
  bool Pinned = false;

  bool operator==(const LauncherNotice&) const = default;
};

// The answer of one fetch; a failure is a result too (OK false, Error set, no items).
struct LauncherNoticeResult {
  uint64_t Generation = 0;  // which fetch gave it; the page keeps the highest it has seen
  bool OK = false;
  std::string Error;                  // left out of the JSON when empty
  std::vector<LauncherNotice> Items;  // ordered; always a JSON array, empty on failure

  bool operator==(const LauncherNoticeResult&) const = default;
};

// The result as one compact JSON object:
// {"generation":N,"ok":B,"error":"...","items":[{"id","date","title","content","pinned"}]}.
std::string launcherNoticeResultJson(const LauncherNoticeResult& result);

// A visible item with the value that places it.
struct launcherNoticeEntry {
  LauncherNotice Notice;
  int64_t Sort = 0;
};

// Pinned first, then the later date, the smaller sort value, the smaller id (bytes).
bool launcherNoticeLess(const launcherNoticeEntry& a, const launcherNoticeEntry& b);

// The rules every item must meet, hidden or not: a 16-character lower-case hexadecimal id, a
// YYYY-MM-DD shaped date (digits and hyphens only; no calendar check), a title of 1 to 80 code
// points without CR or LF, content of at most 4000 code points, both valid UTF-8, and a sort
// value from 0 to 9999.
bool validLauncherNoticeItem(std::string_view id, std::string_view date, std::string_view title,
                             std::string_view content, int64_t sort);

// Decodes a noti.json body (keys in any letter case, others ignored; schema 1, at most 200
// items, every item valid) and gives the visible items in order, equal items in file order.
// Any fault: "noti.json is invalid".
Result<std::vector<LauncherNotice>> visibleLauncherNotices(std::string_view body);

}  // namespace sorn::notices
