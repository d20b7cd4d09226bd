#include "app/app.h"

#include <utility>

#include "app/aspect_ratio.h"
#include "game/settings.h"
#include "launcherinstance/instance.h"
#include "notices/notices.h"
#include "platform/vc_runtime.h"
#include "selfupdate/files.h"

namespace sorn::app {
namespace {

void installAspectRatio() {
  if (auto installed = installAspectRatioConstraint(); !installed)
    printDiagnostic("launcher aspect ratio: ", installed.error());
}

}  // namespace

App::App(std::shared_ptr<backend::LauncherBackend> backend)
    : backend_(std::move(backend)), root_(backend_->launcherRoot()) {}

std::shared_ptr<App> NewApp(const std::string& launcherRoot, const std::string& session,
                            const std::string& sha256, bool devUI) {
  return std::make_shared<App>(
      backend::NewLauncherBackendForLauncher(launcherRoot, session, sha256, devUI));
}

shell::WindowPtr App::window() const {
  std::lock_guard lock(windowMu_);
  return window_;
}

void App::CancelOperation() {
  backend_->CancelOperation();
}

Result<void> App::CheckForUpdates() {
  return backend_->CheckForUpdates();
}

Result<std::string> App::GetNotices() {
  return notices::launcherNoticeResultJson(backend_->GetNotices());
}

Result<std::string> App::GetSettings() {
  SORN_ASSIGN(game::LauncherSettings settings, backend_->GetSettings());
  return game::launcherSettingsJson(settings);
}

backend::LauncherState App::GetState() {
  return backend_->GetState();
}

Result<void> App::InstallOrUpdate() {
  return backend_->InstallOrUpdate();
}

Result<void> App::LaunchGame() {
  return backend_->LaunchGame();
}

void App::OpenVCRuntimeDownload() {
  if (auto w = window())
    w->openURL(std::string(kVCRuntimeDownloadURL));
}

Result<void> App::RepairClient() {
  return backend_->RepairClient();
}

Result<void> App::SaveSettings(json::Element settings) {
  SORN_ASSIGN(game::LauncherSettings parsed, game::launcherSettingsFromJson(settings));
  return backend_->SaveSettings(parsed);
}

Result<bool> App::VCRuntimeInstalled() {
  return platform::vcRuntimeInstalled();
}

std::vector<shell::Binding> App::bindings() {
  using Params = json::Element;
  auto nothing = [](Result<void> r) -> Result<std::string> {
    if (!r)
      return std::unexpected(std::move(r).error());
    return std::string("null");
  };
  return {
      {"CancelOperation",
       [this](Params) -> Result<std::string> {
         CancelOperation();
         return std::string("null");
       }},
      {"CheckForUpdates", [this, nothing](Params) { return nothing(CheckForUpdates()); }},
      {"GetNotices", [this](Params) { return GetNotices(); }},
      {"GetSettings", [this](Params) { return GetSettings(); }},
      {"GetState",
       [this](Params) -> Result<std::string> { return backend::launcherStateJson(GetState()); }},
      {"InstallOrUpdate", [this, nothing](Params) { return nothing(InstallOrUpdate()); }},
      {"LaunchGame", [this, nothing](Params) { return nothing(LaunchGame()); }},
      {"OpenVCRuntimeDownload",
       [this](Params) -> Result<std::string> {
         OpenVCRuntimeDownload();
         return std::string("null");
       }},
      {"RepairClient", [this, nothing](Params) { return nothing(RepairClient()); }},
      {"SaveSettings",
       [this, nothing](Params params) -> Result<std::string> {
         auto args = params.get_array();
         if (args.error() || args.value_unsafe().size() != 1)
           return std::unexpected(Error("SaveSettings takes one argument"));
         return nothing(SaveSettings(args.value_unsafe().at(0).value_unsafe()));
       }},
      {"VCRuntimeInstalled",
       [this](Params) -> Result<std::string> {
         SORN_ASSIGN(bool installed, VCRuntimeInstalled());
         return std::string(installed ? "true" : "false");
       }},
  };
}

void App::startup(const shell::WindowPtr& window) {
  {
    std::lock_guard lock(windowMu_);
    window_ = window;
  }
  installAspectRatio();
  backend_->Startup(window, Context::background());
}

void App::domReady(const shell::WindowPtr&) {
  installAspectRatio();  // does nothing once installed
  const selfupdate::RuntimeContext& runtime = backend_->selfUpdateRuntime();
  if (auto ready = confirmLauncherReady(root_, runtime.Session, runtime.SHA256); !ready)
    printDiagnostic("self-update ready marker: ", ready.error());
  // Refused while an operation runs (a page loaded again during an install): nothing to do.
  (void)backend_->CheckForUpdates();
}

void App::shutdown(const shell::WindowPtr&) {
  uninstallAspectRatioConstraint();
}

void App::focusExistingInstance(const std::vector<std::string>& args,
                                const std::string& /*workingDirectory*/) {
  const selfupdate::RuntimeContext launched = selfupdate::ContextFromArgs(args);
  // The updater started a new launcher while this one still runs: answer for it.
  if (!launched.Session.empty())
    (void)confirmLauncherReady(root_, launched.Session, launched.SHA256);
  if (auto w = window()) {
    w->unminimise();
    w->show();
  }
}

}  // namespace sorn::app
