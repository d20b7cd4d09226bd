#include "backend/recording_sink.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"

namespace sorn::backend::testing {

void RecordingSink::emit(std::string_view name, std::string payloadJson) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), std::move(payloadJson)});
  }
  cv_.notify_all();
}

void RecordingSink::quit() {
  std::lock_guard lock(mu_);
  ++quits_;
}

int RecordingSink::quitRequests() const {
  std::lock_guard lock(mu_);
  return quits_;
}

std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> RecordingSink::payloads(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : events())
    if (e.name == name)
      out.push_back(e.json);
  return out;
}

bool RecordingSink::waitForEvents(std::string_view name, size_t count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return size_t(std::count_if(events_.begin(), events_.end(),
                                [&](const RecordedEvent& e) { return e.name == name; })) >= count;
  });
}

std::vector<LauncherState> RecordingSink::states() const {
  std::vector<LauncherState> out;
  for (const auto& e : events())
    if (e.name == kStateEvent)
      out.push_back(decodeState(e.json));
  return out;
}

std::vector<std::string> RecordingSink::statusRuns() const {
  std::vector<std::string> runs;
  for (const auto& s : states())
    if (runs.empty() || runs.back() != s.Status)
      runs.push_back(s.Status);
  return runs;
}

bool RecordingSink::waitFor(const std::function<bool(const LauncherState&)>& pred,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  size_t seen = 0;
  return cv_.wait_for(lock, timeout, [&] {
    for (; seen < events_.size(); ++seen)
      if (events_[seen].name == kStateEvent && pred(decodeState(events_[seen].json)))
        return true;
    return false;
  });
}

void RecordingSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

LauncherState decodeState(const std::string& text) {
  LauncherState s;
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  if (!doc)
    return s;
  auto r = json::readObject(
      doc->root(),
      {
          {"status", [&](json::Element e) { return json::readString(e, s.Status); }},
          {"message", [&](json::Element e) { return json::readString(e, s.Message); }},
          {"error", [&](json::Element e) { return json::readString(e, s.Error); }},
          {"version", [&](json::Element e) { return json::readString(e, s.Version); }},
          {"currentFile", [&](json::Element e) { return json::readInt64(e, s.CurrentFile); }},
          {"totalFiles", [&](json::Element e) { return json::readInt64(e, s.TotalFiles); }},
          {"completedBytes", [&](json::Element e) { return json::readInt64(e, s.CompletedBytes); }},
          {"totalBytes", [&](json::Element e) { return json::readInt64(e, s.TotalBytes); }},
          {"ready", [&](json::Element e) { return json::readBool(e, s.Ready); }},
          {"installed", [&](json::Element e) { return json::readBool(e, s.Installed); }},
          {"updateAvailable",
           [&](json::Element e) { return json::readBool(e, s.UpdateAvailable); }},
          {"cancellable", [&](json::Element e) { return json::readBool(e, s.Cancellable); }},
          {"warning", [&](json::Element e) { return json::readString(e, s.Warning); }},
      },
      json::UnknownKeys::Refuse);
  EXPECT_TRUE(r.has_value()) << text;
  return s;
}

}  // namespace sorn::backend::testing
