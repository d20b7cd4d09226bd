// The check-and-launch operation.

#include <utility>

#include "backend/launcher_backend.h"
#include "game/connect_endpoint.h"
#include "game/launch.h"

namespace sorn::backend {

Result<void> LauncherBackend::LaunchGame() {
  return startOperation([this](const ContextPtr& ctx) { checkAndLaunchGame(ctx); });
}

void LauncherBackend::setVCRuntimeCheck(std::function<bool()> check) {
  vcRuntimeInstalled_ = std::move(check);
}

void LauncherBackend::checkAndLaunchGame(const ContextPtr& ctx) {
  if (!refreshNoticesAndSelfUpdate(ctx))
    return;
  auto check = checkGameRelease(ctx, ReleaseCheckFor::Launch);
  if (!check) {
    failGameCheck(check.error(), ctx);
    return;
  }
  // Not installed, or an update is needed: the check has asked the player already.
  if (!check->ready)
    return;

  updateState([](LauncherState& s) {
    s.Status = "launching";
    s.Message = "正在取得並解析遊戲伺服器位址";
    s.Cancellable = false;
  });
  auto config = loadConfig();
  if (!config) {
    failConnectEndpoint(config.error());
    return;
  }
  auto endpoint = game::fetchLauncherConnectEndpoint(ctx, config->Endpoint);
  if (!endpoint) {
    failConnectEndpoint(endpoint.error());
    return;
  }
  updateState([](LauncherState& s) { s.Message = "正在啟動遊戲"; });

  // The page offers the runtime's download itself; this check is the one that stops the start.
  if (vcRuntimeInstalled_ && !vcRuntimeInstalled_()) {
    readyAfterLaunch("請先安裝 Visual C++ 2015–2022 (x64)");
    return;
  }

  if (auto launched = game::launchGame(root_, config->PublicKey, *endpoint, check->manifest);
      !launched) {
    fail(launched.error());
    return;
  }
  readyAfterLaunch("遊戲已啟動，可再次啟動遊戲");
}

void LauncherBackend::readyAfterLaunch(std::string_view message) {
  updateState([message](LauncherState& s) {
    s.Status = "ready";
    s.Message = message;
    s.Error.clear();
    s.Ready = true;
    s.Cancellable = false;
  });
}

}  // namespace sorn::backend
