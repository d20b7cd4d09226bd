// The body of "noti.json" as a notice fetch reads it: refused above 256 KiB, else checked
// strictly, hidden items dropped, the rest ordered. What the page receives is at most 200
// valid items, pinned ones first and each group newest first, as JSON that reads back the same.

#include "base/json.h"
#include "fuzz_target.h"
#include "notices/fetch.h"
#include "notices/notices.h"

namespace sorn::fuzz {
namespace {

// The result as the page reads it.
std::vector<notices::LauncherNotice> readPageJson(const std::string& text) {
  auto doc = json::parse(text);
  requireOk(doc, "the notices event is not JSON");
  std::optional<std::vector<json::Element>> items;
  requireOk(json::readObject(doc->root(),
                             {{"items", [&](json::Element v) { return json::readList(v, items); }}},
                             json::UnknownKeys::Ignore),
            "the notices event");
  require(items.has_value(), "the notices event has no items");
  std::vector<notices::LauncherNotice> out(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    notices::LauncherNotice& n = out[i];
    requireOk(json::readObject(
                  (*items)[i],
                  {
                      {"id", [&](json::Element v) { return json::readString(v, n.ID); }},
                      {"date", [&](json::Element v) { return json::readString(v, n.Date); }},
                      {"title", [&](json::Element v) { return json::readString(v, n.Title); }},
                      {"content", [&](json::Element v) { return json::readString(v, n.Content); }},
                      {"pinned", [&](json::Element v) { return json::readBool(v, n.Pinned); }},
                  },
                  json::UnknownKeys::Refuse),
              "a notice of the event");
  }
  return out;
}

}  // namespace

void fuzzInput(std::string_view bytes) {
  if (bytes.size() > notices::kMaxNoticeBody)
    return;  // refused before it is read
  auto items = notices::visibleLauncherNotices(bytes);
  if (!items) {
    require(items.error().text() == "noti.json is invalid",
            "another error: " + items.error().text());
    return;
  }
  require(items->size() <= 200, "more than 200 notices");
  for (size_t i = 0; i < items->size(); ++i) {
    const notices::LauncherNotice& n = (*items)[i];
    require(notices::validLauncherNoticeItem(n.ID, n.Date, n.Title, n.Content, 0),
            "an invalid notice is shown: " + n.ID);
    if (i == 0)
      continue;
    const notices::LauncherNotice& prev = (*items)[i - 1];
    require(prev.Pinned >= n.Pinned, "an unpinned notice before a pinned one");
    require(prev.Pinned != n.Pinned || prev.Date >= n.Date, "an older notice before a newer one");
  }
  notices::LauncherNoticeResult result{.Generation = 7, .OK = true, .Items = *items};
  require(readPageJson(notices::launcherNoticeResultJson(result)) == *items,
          "the page reads other notices than were sent");
}

}  // namespace sorn::fuzz
