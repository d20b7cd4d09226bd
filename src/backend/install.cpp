#include <set>
#include <string>
#include <vector>

#include "backend/launcher_backend.h"
#include "engine/commit.h"
#include "engine/fileops.h"
#include "engine/kept_downloads.h"
#include "engine/metadata.h"
#include "engine/plan.h"
#include "engine/recovery.h"
#include "engine/staging.h"
#include "platform/process.h"
#include "release/fetch.h"
#include "release/game_client.h"
#include "release/space.h"

namespace sorn::backend {

bool LauncherBackend::gameRunning() const {
  return platform::processRunningInDirectory(
      root_,
      std::vector<std::string>(std::begin(game::kProcessNames), std::end(game::kProcessNames)));
}

void LauncherBackend::install(const ContextPtr& ctx, launcherUpdateMode mode) {
  updateState([](LauncherState& s) {
    s.Status = "checking";
    s.Message = "正在檢查啟動器發布版本";
    s.Error.clear();
    s.Ready = false;
    s.Cancellable = true;
    s.clearCounters();
  });
  auto folderLock = lockGameFolder();
  if (!folderLock) {
    fail(folderLock.error());
    return;
  }
  if (auto moved = reuseExistingGameFiles(); !moved) {
    fail(moved.error());
    return;
  }
  publishInstallOutcome(ctx, mode);
  cleanupOldLauncherLayout();
}

void LauncherBackend::publishInstallOutcome(const ContextPtr& ctx, launcherUpdateMode mode) {
  // Finishing or undoing a commit moves files the running client may hold open.
  if (engine::launcherTransactionPending(root_) && gameRunning()) {
    fail(Error("請先關閉遊戲，再復原未完成的更新"));
    return;
  }
  if (auto recovered = engine::recoverLauncherTransaction(root_); !recovered) {
    fail(recovered.error());
    return;
  }
  if (mode == launcherUpdateMode::Repair && !clientInstalled(root_)) {
    fail(Error("請先安裝遊戲，再執行修復"));
    return;
  }
  auto config = loadConfig();
  if (!config) {
    fail(config.error());
    return;
  }
  auto manifest = release::fetchLauncherManifest(ctx, config->Endpoint, config->PublicKey);
  if (!manifest) {
    fail(manifest.error());
    return;
  }
  if (auto valid = release::validateLauncherManifest(*manifest); !valid) {
    fail(valid.error());
    return;
  }
  if (gameRunning()) {
    fail(Error("請先關閉遊戲，再執行更新"));
    return;
  }
  if (auto done = installFiles(ctx, root_, *config, mode, *manifest); !done) {
    fail(done.error().is(Errc::Canceled) && ctx->done() ? Error("啟動器作業已取消") : done.error());
    return;
  }
  updateState([&](LauncherState& s) {
    s.Status = "ready";
    s.Message = "遊戲已準備完成";
    s.Version = manifest->Version;
    s.Error.clear();
    s.Ready = true;
    s.Installed = true;
    s.UpdateAvailable = false;
    s.Cancellable = false;
  });
}

Result<void> LauncherBackend::installFiles(const ContextPtr& ctx, const std::string& root,
                                           const BackendConfig& config, launcherUpdateMode mode,
                                           const release::launcherManifest& manifest) {
  const std::string staging = engine::launcherControlPath(root, {engine::kStagingName});
  if (auto cleared = engine::fileops::removeTree(staging); !cleared)
    return std::unexpected(Error::wrap("clear staging directory", cleared.error()));
  if (auto made = engine::fileops::makeDirs(staging); !made)
    return std::unexpected(Error::wrap("create staging directory", made.error()));
  struct RemoveStagingOnExit {
    const std::string& path;
    // Nothing in it is needed once this returns; a leftover is cleared by the next run.
    ~RemoveStagingOnExit() { (void)engine::fileops::removeTree(path); }
  } removeStaging{staging};

  auto install =
      engine::readTrustedLauncherInstall(root, config.Endpoint, config.PublicKey, &manifest);
  const bool forceHashing = mode == launcherUpdateMode::Repair || !install.Trusted;
  SORN_ASSIGN(const auto plan,
              engine::buildLauncherUpdatePlan(
                  ctx, root, install.trustedManifest(), install.State.ManagedFiles,
                  forceHashing ? engine::ForceHashing::Yes : engine::ForceHashing::No, manifest,
                  [this](const std::vector<release::launcherFile>& candidates) {
                    beginProgress("scanning", "Scanning client files",
                                  static_cast<int64_t>(candidates.size()),
                                  engine::launcherFilesSize(candidates), engine::Cancellable::Yes);
                  },
                  [this](int64_t size) { fileComplete(size); }));

  std::vector<release::launcherFile> downloads = plan.Changed;
  for (const auto& d : plan.Defaults)
    downloads.push_back(d.File);
  const auto count = static_cast<int64_t>(downloads.size());

  engine::KeptDownloads keep(root);
  if (!downloads.empty()) {
    SORN_TRY(keep.prepare(
        ctx, downloads,
        [this](const std::vector<release::launcherFile>& kept) {
          if (!kept.empty())
            beginProgress("scanning", "Scanning client files", static_cast<int64_t>(kept.size()),
                          engine::launcherFilesSize(kept), engine::Cancellable::Yes);
        },
        [this](int64_t size) { fileComplete(size); }));
    std::vector<release::launcherFile> toFetch;
    for (const auto& f : downloads)
      if (!keep.hasWhole(f))
        toFetch.push_back(f);
    if (!toFetch.empty()) {
      // A payload that several files share lies on disk once.
      std::set<std::string> counted;
      SORN_TRY(
          release::checkLauncherInstallSpace(root, toFetch, [&](const release::launcherFile& f) {
            return counted.insert(f.Download.SHA256).second ? keep.keptPayloadBytes(f) : 0;
          }));
    }
    beginProgressFrom("downloading", "正在下載與解壓遊戲內容", count,
                      engine::launcherDownloadsSize(downloads), keep.reusedFiles(downloads),
                      keep.reusedBytes(downloads), engine::Cancellable::Yes);
    SORN_TRY(engine::downloadLauncherFiles(ctx, *this, config.Endpoint, keep, downloads));
    beginProgress("verifying", "Verifying changed client files", count,
                  engine::launcherFilesSize(downloads), engine::Cancellable::Yes);
    SORN_TRY(engine::verifyStagedLauncherFiles(ctx, *this, keep, downloads));
  }

  // The commit is never interrupted: this is the last point to stop.
  SORN_TRY(ctx->check());
  SORN_TRY(keep.stage(staging, downloads));
  beginProgress(
      "committing", "Applying client update",
      static_cast<int64_t>(plan.Changed.size() + plan.Defaults.size() + plan.Removed.size()), 0,
      engine::Cancellable::No);
  SORN_TRY(engine::commitLauncherFiles(*this, root, config.Endpoint, staging, manifest, plan));
  // Nothing kept is wanted once the release is in place; what a failed removal leaves, the
  // next download prunes.
  (void)keep.clear();
  return {};
}

}  // namespace sorn::backend
