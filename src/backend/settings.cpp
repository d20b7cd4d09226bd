// The game settings dialog's two calls, serialised with everything else that touches kelv.ini.

#include "backend/launcher_backend.h"

namespace sorn::backend {

Result<game::LauncherSettings> LauncherBackend::GetSettings() {
  std::lock_guard lock(settingsFileMu_);
  return game::readLauncherSettings(root_);
}

Result<void> LauncherBackend::SaveSettings(const game::LauncherSettings& settings) {
  std::lock_guard lock(settingsFileMu_);
  return game::saveLauncherSettings(root_, settings);
}

}  // namespace sorn::backend
