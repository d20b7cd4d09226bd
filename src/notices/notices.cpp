#include "notices/notices.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/text.h"

namespace sorn::notices {
namespace {

constexpr std::string_view kInvalid = "noti.json is invalid";
constexpr size_t kMaxItems = 200;
constexpr size_t kMaxTitle = 80;
constexpr size_t kMaxContent = 4000;
constexpr uint64_t kSortLimit = 10000;

struct NoticeItem {
  std::string id, date, title, content;
  bool hidden = false;
  bool pinned = false;
  int64_t sort = 0;
};

Result<void> readItem(json::Element e, NoticeItem& item) {
  return json::readObject(
      e,
      {
          {"id", [&](json::Element v) { return json::readString(v, item.id); }},
          {"date", [&](json::Element v) { return json::readString(v, item.date); }},
          {"title", [&](json::Element v) { return json::readString(v, item.title); }},
          {"content", [&](json::Element v) { return json::readString(v, item.content); }},
          {"hidden", [&](json::Element v) { return json::readBool(v, item.hidden); }},
          {"pinned", [&](json::Element v) { return json::readBool(v, item.pinned); }},
          {"sort", [&](json::Element v) { return json::readInt64(v, item.sort); }},
      },
      json::UnknownKeys::Ignore);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool validDateShape(std::string_view date) {
  if (date.size() != 10)
    return false;
  for (size_t i = 0; i < date.size(); ++i) {
    const bool hyphen = i == 4 || i == 7;
    if (hyphen ? date[i] != '-' : !isDigit(date[i]))
      return false;
  }
  return true;
}

}  // namespace

bool launcherNoticeLess(const launcherNoticeEntry& a, const launcherNoticeEntry& b) {
  if (a.Notice.Pinned != b.Notice.Pinned)
    return a.Notice.Pinned;
  if (a.Notice.Date != b.Notice.Date)
    return a.Notice.Date > b.Notice.Date;
  if (a.Sort != b.Sort)
    return a.Sort < b.Sort;
  return a.Notice.ID < b.Notice.ID;
}

bool validLauncherNoticeItem(std::string_view id, std::string_view date, std::string_view title,
                             std::string_view content, int64_t sort) {
  // Invalid bytes count one code point each here and are refused by the UTF-8 rule.
  const size_t titleLength = codePointCount(title);
  return isLowerHex(id, 16) && validDateShape(date) && titleLength >= 1 &&
         titleLength <= kMaxTitle && title.find_first_of("\r\n") == std::string_view::npos &&
         codePointCount(content) <= kMaxContent && static_cast<uint64_t>(sort) < kSortLimit &&
         validUtf8(title) && validUtf8(content);
}

Result<std::vector<LauncherNotice>> visibleLauncherNotices(std::string_view body) {
  auto invalid = [] { return fail(std::string(kInvalid)); };
  auto doc = json::parse(body);
  if (!doc)
    return invalid();
  int64_t schema = 0;
  std::optional<std::vector<json::Element>> items;
  if (!json::readObject(doc->root(),
                        {
                            {"schema", [&](json::Element v) { return json::readInt64(v, schema); }},
                            {"items", [&](json::Element v) { return json::readList(v, items); }},
                        },
                        json::UnknownKeys::Ignore))
    return invalid();
  if (schema != 1 || !items || items->size() > kMaxItems)
    return invalid();

  std::vector<NoticeItem> decoded(items->size());
  for (size_t i = 0; i < items->size(); ++i)
    if (!readItem((*items)[i], decoded[i]))
      return invalid();

  std::vector<launcherNoticeEntry> visible;
  for (NoticeItem& item : decoded) {
    // A broken hidden item spoils the file too: a faulty file is never shown in part.
    if (!validLauncherNoticeItem(item.id, item.date, item.title, item.content, item.sort))
      return invalid();
    if (item.hidden)
      continue;
    visible.push_back({{std::move(item.id), std::move(item.date), std::move(item.title),
                        std::move(item.content), item.pinned},
                       item.sort});
  }
  std::stable_sort(visible.begin(), visible.end(), launcherNoticeLess);

  std::vector<LauncherNotice> out;
  out.reserve(visible.size());
  for (launcherNoticeEntry& entry : visible)
    out.push_back(std::move(entry.Notice));
  return out;
}

std::string launcherNoticeResultJson(const LauncherNoticeResult& result) {
  json::Writer w(json::Writer::Style::Compact);
  w.beginObject();
  w.key("generation");
  w.uint64(result.Generation);
  w.field("ok", result.OK);
  if (!result.Error.empty())
    w.field("error", result.Error);
  w.key("items");
  w.beginArray();
  for (const LauncherNotice& n : result.Items) {
    w.beginObject();
    w.field("id", n.ID);
    w.field("date", n.Date);
    w.field("title", n.Title);
    w.field("content", n.Content);
    w.field("pinned", n.Pinned);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

}  // namespace sorn::notices
