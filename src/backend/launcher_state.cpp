#include "backend/launcher_state.h"

#include "base/json.h"

namespace sorn::backend {

void LauncherState::clearCounters() {
  CurrentFile = 0;
  TotalFiles = 0;
  CompletedBytes = 0;
  TotalBytes = 0;
}

std::string launcherStateJson(const LauncherState& state) {
  json::Writer w(json::Writer::Style::Compact);
  w.beginObject();
  w.field("status", state.Status);
  w.field("message", state.Message);
  if (!state.Error.empty())
    w.field("error", state.Error);
  if (!state.Version.empty())
    w.field("version", state.Version);
  w.field("currentFile", state.CurrentFile);
  w.field("totalFiles", state.TotalFiles);
  w.field("completedBytes", state.CompletedBytes);
  w.field("totalBytes", state.TotalBytes);
  w.field("ready", state.Ready);
  w.field("installed", state.Installed);
  w.field("updateAvailable", state.UpdateAvailable);
  w.field("cancellable", state.Cancellable);
  if (!state.Warning.empty())
    w.field("warning", state.Warning);
  w.endObject();
  return w.take();
}

}  // namespace sorn::backend
