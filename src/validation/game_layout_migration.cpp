// The layout-migration scenario: a client of the older layout, kept beside the launcher
// executable, moves into the game folder; the self-update ready markers find their folder in
// either layout; and the old updater and metadata go once the old self-update job is done.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend/game_layout.h"
#include "backend/launcher_backend.h"
#include "backend/self_update.h"
#include "base/context.h"
#include "engine/metadata.h"
#include "launcherinstance/instance.h"
#include "platform/files.h"
#include "release/game_client.h"
#include "selfupdate/files.h"
#include "validation/fixtures.h"
#include "validation/update_engine.h"

namespace sorn::validation {

namespace {

constexpr auto kCleanupDeadline = std::chrono::seconds(3);
constexpr auto kCleanupPoll = std::chrono::milliseconds(50);

struct FixtureFile {
  std::string_view path;
  std::string_view content;
};

// The plan with its field names, each list by path.
std::string formatPlan(const engine::launcherUpdatePlan& plan) {
  std::vector<std::string> defaults;
  for (const auto& d : plan.Defaults)
    defaults.push_back(d.Target);
  return fmt::format("{{Changed:{} Defaults:{} Removed:{}}}",
                     formatList(launcherValidationPaths(plan.Changed)), formatList(defaults),
                     formatList(plan.Removed));
}

// The marker must be where the rule puts it.
Result<void> confirmReadyIn(const std::string& launcherRoot, const std::string& markerRoot,
                            const std::string& session, const std::string& sha256) {
  SORN_TRY(backend::confirmLauncherReady(launcherRoot, session, sha256));
  SORN_TRY(platform::stat(selfupdate::ReadyPath(markerRoot, session)));
  return {};
}

}  // namespace

Result<void> validateGameLayoutMigration(const ValidationEngine& engine) {
  SORN_ASSIGN(const TemporaryFolder temp, TemporaryFolder::create("sorn-game-layout-validation-"));
  const std::string& launcherRoot = temp.path();

  // The backend NewApp makes, for a launcher the updater started, without the development
  // flag: its session must not skip the first self-update check.
  const auto backend = engine.newBackend(launcherRoot, "0123456789abcdef0123456789abcdef",
                                         std::string(64, 'b'), false);
  const std::string root = backend->root();
  if (backend->launcherRoot() != launcherRoot ||
      root != platform::joinPath(launcherRoot, launcherinstance::kGameFolderName))
    return fail("Launcher game and self-update roots are not separated");
  if (backend->skipsNextSelfUpdateCheck())
    return fail("updated Launcher skipped its first self-update layout check");

  const FixtureFile launcherOwnedFiles[] = {
      {selfupdate::kLauncherFileName, "launcher"},
      {selfupdate::kUpdaterFileName, "updater"},
      {".launcher/self-update/marker", "self-update-state"},
  };
  const FixtureFile gameFiles[] = {
      {game::kExecutable, "installed-game"},
      {"Data/Existing/packed.sorn", "installed-pack"},
      {game::kSettingsFile, "custom-resolution\n"},
  };
  for (const auto& [path, content] : launcherOwnedFiles)
    SORN_TRY(writeLauncherValidationFile(launcherRoot, path, content));
  for (const auto& [path, content] : gameFiles)
    SORN_TRY(writeLauncherValidationFile(launcherRoot, path, content));
  const release::launcherManifest manifest = launcherValidationManifest(
      "old-layout",
      {launcherValidationFile(gameFiles[0].path, gameFiles[0].content),
       launcherValidationFile(gameFiles[1].path, gameFiles[1].content)},
      std::vector{launcherValidationFile("defaults/kelv.ini", "default-resolution\n")});

  // A second move finds everything moved already, as after an interrupted first one.
  SORN_TRY(backend::moveExistingGameFiles(launcherRoot, root, true, manifest));
  if (auto again = backend::moveExistingGameFiles(launcherRoot, root, false, manifest); !again)
    return fail(Error::wrap("resume game layout move", std::move(again).error()));

  for (const auto& [path, content] : gameFiles) {
    SORN_TRY(assertLauncherValidationFile(root, path, content));
    if (platform::exists(platform::nativeJoin(launcherRoot, path)))
      return fail(fmt::format("old game file remains beside Launcher: {}", path));
  }
  for (const auto& [path, content] : launcherOwnedFiles)
    SORN_TRY(assertLauncherValidationFile(launcherRoot, path, content));

  // The moved files are the release: nothing to download.
  auto plan = engine.buildPlan(Context::background(), root, nullptr, {}, engine::ForceHashing::Yes,
                               manifest);
  if (!plan || engine::launcherUpdatePlanHasChanges(*plan))
    return fail(fmt::format("moved game files require download: plan={} err={}",
                            plan ? formatPlan(*plan) : formatPlan({}),
                            errorText(plan ? std::nullopt : std::optional<Error>(plan.error()))));

  // An old-layout job waits for its launcher's marker beside the launcher executable; any
  // other marker belongs to the game folder.
  const std::string oldJobPath = selfupdate::JobPath(launcherRoot);
  selfupdate::Job oldJob{.Schema = selfupdate::kJobSchema,
                         .Session = std::string(32, 'a'),
                         .ParentPID = 1,
                         .Phase = std::string(selfupdate::kPhaseStaged)};
  oldJob.Manifest.Launcher.SHA256 = std::string(64, 'b');
  SORN_TRY(selfupdate::WriteJSON(oldJobPath, oldJob));
  if (auto ready = confirmReadyIn(launcherRoot, launcherRoot, oldJob.Session,
                                  oldJob.Manifest.Launcher.SHA256);
      !ready)
    return fail(Error::wrap("old-layout updater ready marker", std::move(ready).error()));
  SORN_TRY(platform::removeFile(oldJobPath));
  if (auto ready = confirmReadyIn(launcherRoot, root, std::string(32, 'c'), std::string(64, 'd'));
      !ready)
    return fail(Error::wrap("nested updater ready marker", std::move(ready).error()));

  // The game folder holds an installation and its own updater; the old job is still pending.
  SORN_TRY(writeLauncherValidationFile(root, selfupdate::kUpdaterFileName, "nested-updater"));
  SORN_TRY(engine::writeJSONFile(
      engine::launcherControlPath(root, {engine::kLauncherStateName}),
      engine::launcherStateFile{.Version = "migrated",
                                .UpdatedAt = std::chrono::system_clock::now()}));
  backend->setSelfUpdateVerified();
  SORN_TRY(platform::writeFileAtomic(oldJobPath, "pending", ".new"));
  backend->cleanupOldLauncherLayout();
  if (auto kept = platform::stat(selfupdate::UpdaterPath(launcherRoot)); !kept)
    return fail(
        Error::wrap("old updater was removed before its job completed", std::move(kept).error()));

  SORN_TRY(platform::removeFile(oldJobPath));
  const std::string oldMetadata = engine::launcherControlPath(launcherRoot);
  const auto deadline = std::chrono::steady_clock::now() + kCleanupDeadline;
  while (platform::exists(oldMetadata) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kCleanupPoll);
  if (platform::exists(oldMetadata)) {
    const std::string warning = backend->GetState().Warning;
    return fail(fmt::format("old Launcher state was not cleaned after its job completed: {}",
                            warning.empty() ? "<nil>" : warning));
  }
  SORN_ASSIGN(std::vector<std::string> left, platform::listDir(launcherRoot));
  std::ranges::sort(left);
  if (left != std::vector<std::string>{std::string(selfupdate::kLauncherFileName),
                                       std::string(launcherinstance::kGameFolderName)})
    return fail(
        fmt::format("outer launcher directory still contains client files: {}", formatList(left)));
  return {};
}

}  // namespace sorn::validation
