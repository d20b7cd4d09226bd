#include "backend/launcher_backend.h"
#include "base/text.h"
#include "engine/commit.h"
#include "engine/metadata.h"
#include "engine/plan.h"
#include "engine/recovery.h"
#include "platform/files.h"
#include "release/fetch.h"
#include "release/game_client.h"

namespace sorn::backend {

bool clientInstalled(const std::string& root) {
  auto info =
      platform::stat(platform::nativeJoin(root, game::kExecutable), platform::Follow::Links);
  return info && info->kind != platform::FileKind::Directory;
}

bool launcherExecutableHasSize(const std::string& root, const release::launcherManifest& manifest) {
  for (const auto& file : manifest.files())
    if (equalFold(file.Path, manifest.Executable))
      return engine::launcherFileHasSize(root, file);
  return false;
}

Result<GameReleaseCheck> LauncherBackend::checkGameRelease(const ContextPtr& ctx,
                                                           ReleaseCheckFor purpose) {
  updateState([](LauncherState& s) {
    s.Status = "checking";
    s.Message = "正在檢查更新";
    s.Error.clear();
    s.Ready = false;
    s.UpdateAvailable = false;
    s.Cancellable = true;
    s.clearCounters();
  });

  SORN_ASSIGN(const platform::FileLock folderLock, lockGameFolder());
  SORN_TRY(reuseExistingGameFiles());
  struct CleanupOnExit {
    LauncherBackend* self;
    ~CleanupOnExit() { self->cleanupOldLauncherLayout(); }
  } cleanup{this};

  // Finishing or undoing a commit moves files the running client may hold open.
  if (engine::launcherTransactionPending(root_) && gameRunning())
    return std::unexpected(Error("請先關閉遊戲，再復原未完成的更新"));
  SORN_TRY(engine::recoverLauncherTransaction(root_));

  const bool installed = clientInstalled(root_);
  updateState([&](LauncherState& s) { s.Installed = installed; });

  SORN_ASSIGN(const auto config, loadConfig());
  SORN_ASSIGN(auto manifest,
              release::fetchLauncherManifest(ctx, config.Endpoint, config.PublicKey));
  SORN_TRY(release::validateLauncherManifest(manifest));

  if (!installed) {
    updateState([](LauncherState& s) {
      s.Status = "available";
      s.Message = "尚未安裝遊戲";
      s.Version.clear();
      s.Error.clear();
      s.Ready = false;
      s.Installed = false;
      s.UpdateAvailable = false;
      s.Cancellable = false;
    });
    return GameReleaseCheck{.ready = false, .manifest = std::move(manifest)};
  }

  auto install =
      engine::readTrustedLauncherInstall(root_, config.Endpoint, config.PublicKey, &manifest);
  const bool current = install.Trusted && install.State.Version == manifest.Version &&
                       install.State.ManifestSignature == manifest.Signature.Value;

  if (purpose == ReleaseCheckFor::Launch && current && launcherExecutableHasSize(root_, manifest)) {
    markGameReady(manifest);
    return GameReleaseCheck{.ready = true, .manifest = std::move(manifest)};
  }

  SORN_ASSIGN(const auto plan,
              engine::buildLauncherUpdatePlan(
                  ctx, root_, install.trustedManifest(), install.State.ManagedFiles,
                  install.Trusted ? engine::ForceHashing::No : engine::ForceHashing::Yes, manifest,
                  [this](const std::vector<release::launcherFile>& candidates) {
                    beginProgress("scanning", "正在比對遊戲檔案",
                                  static_cast<int64_t>(candidates.size()),
                                  engine::launcherFilesSize(candidates), engine::Cancellable::Yes);
                  },
                  [this](int64_t size) { fileComplete(size); }));
  const bool changes = engine::launcherUpdatePlanHasChanges(plan);

  // The files already are this release; only the records name another one.
  if (!changes && !current) {
    if (auto synced =
            engine::commitLauncherFiles(*this, root_, config.Endpoint, "", manifest, plan);
        !synced)
      return std::unexpected(
          Error::withCause("同步遊戲發布資訊失敗：" + synced.error().text(), synced.error()));
  }

  const bool running = changes && gameRunning();
  updateState([&](LauncherState& s) {
    s.Version = manifest.Version;
    s.Installed = true;
    s.UpdateAvailable = changes;
    s.Cancellable = false;
    s.Error.clear();
    if (changes) {
      s.Ready = false;
      s.Status = running ? "update-blocked" : "update";
      s.Message = running ? "已有遊戲執行中，請關閉所有遊戲後更新" : "有可用的遊戲更新";
    }
  });
  if (changes)
    return GameReleaseCheck{.ready = false, .manifest = std::move(manifest)};
  markGameReady(manifest);
  return GameReleaseCheck{.ready = true, .manifest = std::move(manifest)};
}

}  // namespace sorn::backend
