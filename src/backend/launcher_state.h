#pragma once
// The one launcher state record the page follows, and its JSON form.

#include <cstdint>
#include <string>

namespace sorn::backend {

// Field order is the JSON key order. Texts are the launcher's vocabulary (status words are
// lower-case words joined by hyphens; messages are for the player).
struct LauncherState {
  std::string Status;
  std::string Message;
  std::string Error;    // left out of the JSON when empty
  std::string Version;  // left out of the JSON when empty
  int64_t CurrentFile = 0;
  int64_t TotalFiles = 0;
  int64_t CompletedBytes = 0;
  int64_t TotalBytes = 0;
  bool Ready = false;
  bool Installed = false;
  bool UpdateAvailable = false;
  bool Cancellable = false;
  std::string Warning;  // left out of the JSON when empty

  bool operator==(const LauncherState&) const = default;

  // Sets CurrentFile, TotalFiles, CompletedBytes and TotalBytes to 0.
  void clearCounters();
};

// The record as one compact JSON object, as the page receives it.
std::string launcherStateJson(const LauncherState& state);

}  // namespace sorn::backend
