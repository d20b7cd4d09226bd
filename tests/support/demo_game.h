#pragma once
// The demo game client as the tests run it: where the built program is, and the report it
// writes to the file named by SORN_DEMO_GAME_REPORT.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorn::testing {

// The built demo-game program.
std::string demoGameProgram();

inline constexpr const char* kDemoGameReportVariable = "SORN_DEMO_GAME_REPORT";

struct DemoGameReport {
  int64_t pid = 0;
  std::vector<std::string> args;  // after the program itself
  std::string workingFolder;
  bool accepted = false;
  std::string reason;
  std::string resolution;
  std::string view;  // "window", "console" or "none"
};

// The report in `path`, nullopt while there is none (a report is replaced whole, never seen
// half-written).
std::optional<DemoGameReport> readDemoGameReport(const std::string& path);
// Waits for a report in `path`, other than one from `otherThan` (a pid), for up to `timeout`.
std::optional<DemoGameReport> waitForDemoGameReport(
    const std::string& path, int64_t otherThan = 0,
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace sorn::testing
