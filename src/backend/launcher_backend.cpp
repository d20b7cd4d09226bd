#include "backend/launcher_backend.h"

#include <utility>

#include "launcherinstance/instance.h"
#include "platform/vc_runtime.h"

namespace sorn::backend {

LauncherBackend::LauncherBackend(std::string launcherRoot, std::string root,
                                 SkipSelfUpdateOnce skip, ConfigSource config,
                                 selfupdate::RuntimeContext runtime)
    : launcherRoot_(std::move(launcherRoot)),
      root_(std::move(root)),
      config_(std::move(config)),
      runtime_(std::move(runtime)),
      skipSelfUpdateOnce_(skip == SkipSelfUpdateOnce::Yes),
      vcRuntimeInstalled_(platform::vcRuntimeInstalled) {
  state_.Status = "self-update-checking";
  state_.Message = "正在檢查啟動器更新";
}

LauncherBackend::~LauncherBackend() {
  // The operation may start the clean-up task on its way out, so it ends first.
  waitIdle();
  stopOldLayoutCleanupTask();
  joinNoticeRefreshes();
}

std::shared_ptr<LauncherBackend> NewLauncherBackend(std::string launcherRoot, std::string root,
                                                    SkipSelfUpdateOnce skip, ConfigSource config) {
  return std::make_shared<LauncherBackend>(std::move(launcherRoot), std::move(root), skip,
                                           std::move(config));
}

std::shared_ptr<LauncherBackend> NewLauncherBackendForLauncher(const std::string& launcherRoot,
                                                               const std::string& session,
                                                               const std::string& sha256,
                                                               bool devUI, ConfigSource config) {
  return std::make_shared<LauncherBackend>(
      launcherRoot, launcherinstance::GameRoot(launcherRoot),
      devUI ? SkipSelfUpdateOnce::Yes : SkipSelfUpdateOnce::No, std::move(config),
      selfupdate::RuntimeContext{.Session = session, .SHA256 = sha256});
}

void LauncherBackend::Startup(std::shared_ptr<EventSink> events, ContextPtr appContext) {
  std::unique_lock lock(stateMu_);
  events_ = std::move(events);
  appContext_ = std::move(appContext);
}

LauncherState LauncherBackend::GetState() const {
  std::shared_lock lock(stateMu_);
  return state_;
}

void LauncherBackend::updateState(const std::function<void(LauncherState&)>& setter) {
  std::lock_guard order(emitMu_);
  LauncherState copy;
  std::shared_ptr<EventSink> events;
  {
    std::unique_lock lock(stateMu_);
    setter(state_);
    copy = state_;
    events = events_;
  }
  // Emitted outside the state lock so a slow sink never holds up readers.
  if (events)
    events->emit(kStateEvent, launcherStateJson(copy));
}

Result<BackendConfig> LauncherBackend::loadConfig() const {
  if (!config_)
    return std::unexpected(Error("launcher build configuration is not set"));
  return config_();
}

std::string LauncherBackend::currentEndpoint() const {
  auto config = loadConfig();
  return config ? config->Endpoint : std::string();
}

void LauncherBackend::fail(const Error& err) {
  updateState([&](LauncherState& s) {
    s.Status = "error";
    s.Message = "啟動器作業失敗";
    s.Error = err.text();
    s.Ready = false;
    s.Cancellable = false;
  });
}

void LauncherBackend::failGameCheck(const Error& err, const ContextPtr& ctx) {
  if (err.is(Errc::Canceled) && ctx->done()) {
    fail(Error("更新檢查已取消"));
    return;
  }
  fail(err);
}

void LauncherBackend::failSelfUpdate(const Error& err) {
  updateState([&](LauncherState& s) {
    s.Status = "self-update-error";
    s.Message = "啟動器更新檢查失敗";
    s.Error = err.text();
    s.Ready = false;
    s.Cancellable = false;
  });
}

void LauncherBackend::failConnectEndpoint(const Error& err) {
  updateState([&](LauncherState& s) {
    s.Status = "connect-endpoint-error";
    s.Message = "無法取得或解析遊戲伺服器位址";
    s.Error = "處理 ip.txt 失敗：" + err.text();
    s.Ready = true;
    s.Cancellable = false;
  });
}

void LauncherBackend::markGameReady(const release::launcherManifest& manifest) {
  updateState([&](LauncherState& s) {
    s.Status = "ready";
    s.Message = "遊戲已是最新版本";
    s.Version = manifest.Version;
    s.Error.clear();
    s.Ready = true;
    s.Installed = true;
    s.UpdateAvailable = false;
    s.Cancellable = false;
  });
}

void LauncherBackend::beginProgress(std::string_view status, std::string_view message,
                                    int64_t files, int64_t bytes, engine::Cancellable cancellable) {
  beginProgressFrom(status, message, files, bytes, 0, 0, cancellable);
}

void LauncherBackend::beginProgressFrom(std::string_view status, std::string_view message,
                                        int64_t files, int64_t bytes, int64_t doneFiles,
                                        int64_t doneBytes, engine::Cancellable cancellable) {
  updateState([&](LauncherState& s) {
    s.Status = status;
    s.Message = message;
    s.CurrentFile = doneFiles;
    s.TotalFiles = files;
    s.CompletedBytes = doneBytes;
    s.TotalBytes = bytes;
    s.Cancellable = cancellable == engine::Cancellable::Yes;
  });
}

void LauncherBackend::fileComplete(int64_t bytes) {
  updateState([&](LauncherState& s) {
    s.CurrentFile += 1;
    s.CompletedBytes += bytes;
  });
}

}  // namespace sorn::backend
