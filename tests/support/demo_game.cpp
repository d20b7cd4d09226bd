#include "support/demo_game.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "platform/files.h"

namespace sorn::testing {

std::string demoGameProgram() {
  return SORN_DEMO_GAME_PATH;
}

std::optional<DemoGameReport> readDemoGameReport(const std::string& path) {
  auto bytes = platform::readFile(path);
  if (!bytes)
    return std::nullopt;
  auto doc = json::parse(*bytes);
  EXPECT_TRUE(doc) << doc.error().text();
  if (!doc)
    return std::nullopt;
  DemoGameReport r;
  std::optional<std::vector<std::string>> args;
  auto read = json::readObject(
      doc->root(),
      {{"pid", [&](json::Element e) { return json::readInt64(e, r.pid); }},
       {"args", [&](json::Element e) { return json::readStringList(e, args); }},
       {"workingFolder", [&](json::Element e) { return json::readString(e, r.workingFolder); }},
       {"accepted", [&](json::Element e) { return json::readBool(e, r.accepted); }},
       {"reason", [&](json::Element e) { return json::readString(e, r.reason); }},
       {"resolution", [&](json::Element e) { return json::readString(e, r.resolution); }},
       {"view", [&](json::Element e) { return json::readString(e, r.view); }}},
      json::UnknownKeys::Refuse);
  EXPECT_TRUE(read) << read.error().text();
  r.args = args.value_or(std::vector<std::string>{});
  return r;
}

std::optional<DemoGameReport> waitForDemoGameReport(const std::string& path, int64_t otherThan,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto report = readDemoGameReport(path);
    if (report && report->pid != otherThan)
      return report;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace sorn::testing
