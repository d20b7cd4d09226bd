#pragma once
// The App: the one object bound to the page. Its operations forward to the backend; its
// lifecycle callbacks tie the window's life to the backend's.
//
// Threads: bound operations arrive on shell worker threads and may overlap; startup, domReady
// and shutdown arrive on the UI thread; focusExistingInstance on the single-instance thread.
// The App changes nothing of its own after startup but the window it holds.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/launcher_backend.h"
#include "backend/self_update.h"
#include "base/error.h"
#include "selfupdate/records.h"
#include "shell/shell.h"

namespace sorn::app {

// Microsoft's page of the latest supported Visual C++ redistributable downloads, in
// Traditional Chinese (Taiwan).
inline constexpr std::string_view kVCRuntimeDownloadURL =
    "https://learn.microsoft.com/zh-tw/cpp/windows/latest-supported-vc-redist";

class App {
 public:
  // Serves `backend`, whose launcher folder and self-update words are the application's.
  explicit App(std::shared_ptr<backend::LauncherBackend> backend);

  // Bound operations (the page calls them by these names through bindings()).
  void CancelOperation();
  Result<void> CheckForUpdates();
  Result<std::string> GetNotices();   // LauncherNoticeResult JSON
  Result<std::string> GetSettings();  // LauncherSettings JSON
  backend::LauncherState GetState();
  Result<void> InstallOrUpdate();
  Result<void> LaunchGame();
  void OpenVCRuntimeDownload();
  Result<void> RepairClient();
  Result<void> SaveSettings(json::Element settings);
  Result<bool> VCRuntimeInstalled();

  // Every bound operation by name, its arguments read from the page's JSON and its result
  // written as JSON.
  std::vector<shell::Binding> bindings();

  // Lifecycle.
  void startup(const shell::WindowPtr& window);
  void domReady(const shell::WindowPtr& window);
  void shutdown(const shell::WindowPtr& window);
  void focusExistingInstance(const std::vector<std::string>& args,
                             const std::string& workingDirectory);

  const std::shared_ptr<backend::LauncherBackend>& backend() const { return backend_; }
  const std::string& root() const { return root_; }

 private:
  shell::WindowPtr window() const;

  const std::shared_ptr<backend::LauncherBackend> backend_;
  const std::string root_;  // the launcher folder

  mutable std::mutex windowMu_;  // guards window_
  shell::WindowPtr window_;      // the shell handle, set by startup
};

// The App as the entry point makes it, over backend::NewLauncherBackendForLauncher: the
// launcher folder, the self-update words of the command line, and the development flag, which
// alone skips the first self-update check. Reads no file, starts nothing.
std::shared_ptr<App> NewApp(const std::string& launcherRoot, const std::string& session,
                            const std::string& sha256, bool devUI);

// The self-update ready marker of a launcher the updater started (the backend's rule).
using backend::confirmLauncherReady;

}  // namespace sorn::app
