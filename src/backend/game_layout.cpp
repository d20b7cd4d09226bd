// The old layout: a client beside the launcher executable is moved into the game folder, and
// the old updater and metadata folder are removed once nothing of the old layout is at work.

#include "backend/game_layout.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <vector>

#include "backend/launcher_backend.h"
#include "engine/fileops.h"
#include "engine/metadata.h"
#include "engine/recovery.h"
#include "platform/file_sharing.h"
#include "platform/files.h"
#include "platform/process.h"
#include "release/game_client.h"
#include "release/manifest.h"
#include "release/signature.h"
#include "selfupdate/files.h"

namespace sorn::backend {

namespace {

constexpr int kCleanupChecks = 60;
constexpr auto kCleanupInterval = std::chrono::seconds(1);

Error withCauseText(std::string text, Error cause) {
  text += cause.text();
  return Error::withCause(std::move(text), std::move(cause));
}

bool notFound(const Error& err) {
  return err.is(Errc::NotFound);
}

// The folders of a relative path, deepest first: "a/b/c" gives "a/b", then "a".
std::vector<std::string_view> parentsOf(std::string_view rel) {
  std::vector<std::string_view> parents;
  for (size_t slash = rel.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = rel.rfind('/', slash - 1))
    parents.push_back(rel.substr(0, slash));
  return parents;
}

// Deletes the emptied folders of `rel` below `oldRoot`, never `oldRoot` itself and never a
// link; the first folder that cannot go (it still holds something) ends it.
void removeEmptyParents(const std::string& oldRoot, std::string_view rel) {
  for (std::string_view folder : parentsOf(rel))
    if (!engine::fileops::removeEmptyFolder(platform::nativeJoin(oldRoot, folder)))
      return;
}

}  // namespace

Result<void> moveExistingGameFile(const std::string& oldRoot, const std::string& newRoot,
                                  std::string_view relPath) {
  const std::string rel(relPath);
  if (!release::safeLauncherPath(rel))
    return fail("invalid game path in installed manifest: " + rel);
  // The move never touches the launcher's own files.
  if (release::launcherOwnedPath(rel))
    return fail("installed game manifest includes a Launcher-owned path: " + rel);

  // Both sides are looked at and created without following a link below their root: a link
  // would pull a file from outside the launcher folder, or put one outside the game folder.
  auto from = platform::statBelow(oldRoot, rel);
  if (!from) {
    if (notFound(from.error()))
      return {};  // nothing to move, or moved already
    if (from.error().is(Errc::Link))
      return fail("舊目錄遊戲檔案的路徑經過連結：" + rel);
    return fail(std::move(from).error());
  }
  if (from->kind != platform::FileKind::File)
    return fail("舊目錄遊戲檔案不是一般檔案：" + rel);

  const std::string throughLink = "SornMMO 目標路徑經過連結：" + rel;
  // The game folder's copy wins; the old one stays where it is.
  if (auto to = platform::statBelow(newRoot, rel); to) {
    if (to->kind == platform::FileKind::File)
      return {};
    return fail("SornMMO 目標路徑不是一般檔案：" + rel);
  } else if (to.error().is(Errc::Link)) {
    return fail(throughLink);
  } else if (!notFound(to.error())) {
    return fail(std::move(to).error());
  }

  const std::vector<std::string_view> parents = parentsOf(rel);
  if (!parents.empty()) {
    auto made = engine::fileops::makeDirsBelow(newRoot, parents.front());
    if (!made && made.error().is(Errc::Link))
      return fail(throughLink);
    SORN_TRY(std::move(made));
  }
  if (auto moved = engine::fileops::rename(platform::nativeJoin(oldRoot, rel),
                                           platform::nativeJoin(newRoot, rel));
      !moved)
    return fail(
        withCauseText(fmt::format("移動舊遊戲檔案 {} 失敗：", rel), std::move(moved).error()));
  removeEmptyParents(oldRoot, rel);
  return {};
}

Result<void> moveExistingGameFiles(const std::string& oldRoot, const std::string& newRoot,
                                   bool createNewRoot, const release::launcherManifest& manifest) {
  if (createNewRoot)
    SORN_TRY(engine::fileops::makeDirs(newRoot));
  for (const auto& file : manifest.files())
    SORN_TRY(moveExistingGameFile(oldRoot, newRoot, file.Path));
  // The player's own copies of default files, such as the settings file, move with the client.
  for (const auto& file : manifest.defaults())
    SORN_TRY(moveExistingGameFile(oldRoot, newRoot, release::defaultTarget(file.Path)));
  return {};
}

Result<platform::FileLock> LauncherBackend::lockGameFolder() {
  auto lock = platform::FileLock::acquireFolder(launcherRoot_, std::chrono::milliseconds(0));
  if (!lock && platform::fileBusy(lock.error()))
    return sorn::fail(Error::withCause("另一個啟動器正在使用這個遊戲資料夾，請稍後再試",
                                       std::move(lock).error()));
  return lock;
}

bool LauncherBackend::layoutFoldersSame() const {
  return platform::cleanPath(launcherRoot_) == platform::cleanPath(root_);
}

Result<void> LauncherBackend::reuseExistingGameFiles() {
  if (layoutFoldersSame())
    return {};

  bool createRoot = false;
  if (auto info = platform::stat(root_, platform::Follow::NoLinks); !info) {
    if (!notFound(info.error()))
      return sorn::fail(std::move(info).error());
    createRoot = true;
  } else if (info->kind != platform::FileKind::Directory) {
    return sorn::fail("SornMMO 路徑不是一般資料夾：" + root_);
  }

  // The game folder already holds an installation.
  if (auto state = platform::stat(engine::launcherControlPath(root_, {engine::kLauncherStateName}));
      state)
    return {};
  else if (!notFound(state.error()))
    return sorn::fail(std::move(state).error());

  // No client of the old layout.
  if (auto old = platform::stat(
          engine::launcherControlPath(launcherRoot_, {engine::kInstalledManifestName}));
      !old)
    return notFound(old.error()) ? Result<void>() : sorn::fail(std::move(old).error());

  if (platform::processRunningInDirectory(
          launcherRoot_,
          std::vector<std::string>(std::begin(game::kProcessNames), std::end(game::kProcessNames))))
    return sorn::fail("請先關閉舊目錄中的遊戲，再移動遊戲檔案");
  if (auto recovered = engine::recoverLauncherTransaction(launcherRoot_); !recovered)
    return sorn::fail(withCauseText("復原舊目錄遊戲更新失敗：", std::move(recovered).error()));

  // An old client that cannot be verified is left alone; the game is installed afresh.
  auto manifest = engine::readInstalledLauncherManifest(launcherRoot_);
  auto config = loadConfig();
  if (!manifest || !config ||
      !release::verifyLauncherContentSignature(config->PublicKey, *manifest) ||
      !release::validateLauncherManifest(*manifest))
    return {};

  // kelv.ini moves too: a settings save must not run in the middle.
  std::lock_guard settings(settingsFileMu_);
  return moveExistingGameFiles(launcherRoot_, root_, createRoot, *manifest);
}

bool LauncherBackend::oldLayoutBusy() const {
  if (auto job = platform::stat(selfupdate::JobPath(launcherRoot_), platform::Follow::NoLinks);
      job || !notFound(job.error()))
    return true;
  if (engine::launcherTransactionPending(launcherRoot_))
    return true;
  return platform::processRunningInDirectory(launcherRoot_,
                                             {std::string(selfupdate::kUpdaterFileName)});
}

LauncherBackend::OldLayoutCleanup LauncherBackend::cleanupOldLauncherLayoutNow() {
  if (!selfUpdateVerified_.load() || layoutFoldersSame())
    return OldLayoutCleanup::Done;
  // Until the game folder holds an installation, the old client has not been taken over.
  if (!platform::stat(engine::launcherControlPath(root_, {engine::kLauncherStateName}))) {
    auto old = platform::stat(
        engine::launcherControlPath(launcherRoot_, {engine::kInstalledManifestName}));
    if (old || !notFound(old.error()))
      return OldLayoutCleanup::Done;
  }
  if (oldLayoutBusy())
    return OldLayoutCleanup::Waiting;

  auto warn = [this](std::string_view prefix, const Error& err) {
    updateState([&](LauncherState& s) { s.Warning = std::string(prefix) + err.text(); });
  };
  if (auto removed = engine::removeLauncherFile(selfupdate::UpdaterPath(launcherRoot_)); !removed) {
    warn("清理舊版更新器失敗：", removed.error());
    return OldLayoutCleanup::Done;
  }
  if (auto removed = engine::fileops::removeTree(engine::launcherControlPath(launcherRoot_));
      !removed)
    warn("清理舊版更新狀態失敗：", removed.error());
  return OldLayoutCleanup::Done;
}

void LauncherBackend::cleanupOldLauncherLayout() {
  OldLayoutCleanup outcome;
  {
    std::lock_guard lock(oldLayoutCleanupMu_);
    outcome = cleanupOldLauncherLayoutNow();
  }
  if (outcome == OldLayoutCleanup::Waiting)
    startOldLayoutCleanupTask();
}

void LauncherBackend::startOldLayoutCleanupTask() {
  std::lock_guard lock(cleanupTaskMu_);
  if (cleanupTaskStopped_)
    return;
  // One task at a time: a running one counts its checks again, as a new task would.
  if (cleanupTaskRunning_) {
    cleanupTaskRestart_ = true;
    return;
  }
  try {
    // A finished task's thread has nothing left to do; replacing it joins it at once.
    cleanupTask_ = std::jthread([this](std::stop_token stop) { runOldLayoutCleanupTask(stop); });
    cleanupTaskRunning_ = true;
    cleanupTaskRestart_ = false;
  } catch (const std::system_error&) {
    // Without a thread the old files simply stay until the next operation's clean-up.
  }
}

void LauncherBackend::runOldLayoutCleanupTask(const std::stop_token& stop) {
  std::unique_lock lock(cleanupTaskMu_);
  int checks = 0;
  for (;;) {
    if (cleanupTaskRestart_) {
      cleanupTaskRestart_ = false;
      checks = 0;
    }
    if (checks == kCleanupChecks)
      break;
    // Wakes at once when the backend goes, so neither its destruction nor the process's
    // exit waits for the rest of the minute.
    cleanupTaskWake_.wait_for(lock, stop, kCleanupInterval, [] { return false; });
    if (stop.stop_requested())
      break;
    ++checks;
    lock.unlock();
    OldLayoutCleanup outcome = OldLayoutCleanup::Waiting;
    if (!oldLayoutBusy()) {
      std::lock_guard cleanup(oldLayoutCleanupMu_);
      outcome = cleanupOldLauncherLayoutNow();
      // Busy again in between: the second run waits as a new task would.
      if (outcome == OldLayoutCleanup::Waiting)
        checks = 0;
    }
    lock.lock();
    if (outcome == OldLayoutCleanup::Done && !cleanupTaskRestart_)
      break;
  }
  cleanupTaskRunning_ = false;
}

void LauncherBackend::stopOldLayoutCleanupTask() {
  {
    std::lock_guard lock(cleanupTaskMu_);
    cleanupTaskStopped_ = true;
  }
  // No task starts any more, so the thread object is no longer replaced under the lock.
  cleanupTask_.request_stop();
  if (cleanupTask_.joinable())
    cleanupTask_.join();
}

}  // namespace sorn::backend
