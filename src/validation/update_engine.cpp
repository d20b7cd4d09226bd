#include "validation/update_engine.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "backend/launcher_backend.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/text.h"
#include "engine/commit.h"
#include "engine/journal.h"
#include "engine/metadata.h"
#include "engine/plan.h"
#include "engine/recovery.h"
#include "engine/staging.h"
#include "launcherinstance/instance.h"
#include "net/test_server.h"
#include "platform/files.h"
#include "release/game_client.h"
#include "validation/connect_endpoint.h"
#include "validation/content_engine.h"
#include "validation/fixtures.h"
#include "validation/production_start.h"

namespace sorn::validation {

namespace {

using release::launcherFile;
using release::launcherManifest;

constexpr std::string_view kPlayerSettings = "resolution 1920 1080\n";
const auto kPackTime = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));

// Serves contents below "/files/" by download path, checks the digest the client asks for,
// and counts the requests per path.
class ContentServer {
 public:
  explicit ContentServer(const std::vector<std::pair<launcherFile, std::string>>& contents) {
    for (const auto& [file, payload] : contents)
      contents_[file.Download.Path] = {payload, crypto::sha256Hex(payload)};
    server_.emplace(
        [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  }

  std::string baseUrl() const { return server_->baseUrl(); }
  std::map<std::string, int> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  struct Content {
    std::string payload;
    std::string sha256;
  };

  void handle(const httplib::Request& req, httplib::Response& res) {
    constexpr std::string_view kPrefix = "/files/";
    auto it = req.path.starts_with(kPrefix) ? contents_.find(req.path.substr(kPrefix.size()))
                                            : contents_.end();
    if (it == contents_.end()) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain");
      return;
    }
    if (req.get_param_value("sha256") != it->second.sha256) {
      res.status = 400;
      res.set_content("missing content hash", "text/plain");
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++requests_[it->first];
    }
    res.set_content(it->second.payload, "application/octet-stream");
  }

  std::map<std::string, Content> contents_;  // fixed before the server starts
  mutable std::mutex mu_;
  std::map<std::string, int> requests_;
  std::optional<net::TestServer> server_;  // last: stops before the members above go
};

// The scenario's manifests are never signed: the engine functions take them directly.
launcherManifest scenarioManifest(std::string version, std::string signature,
                                  std::vector<launcherFile> files,
                                  std::optional<std::vector<launcherFile>> defaults) {
  launcherManifest m =
      launcherValidationManifest(std::move(version), std::move(files), std::move(defaults));
  m.Signature = {.Algorithm = "ed25519", .KeyID = "", .Value = std::move(signature)};
  return m;
}

Result<void> setModified(const std::string& path, std::chrono::sys_seconds when) {
  std::error_code ec;
  std::filesystem::last_write_time(std::filesystem::path(std::u8string(path.begin(), path.end())),
                                   std::chrono::file_clock::from_sys(when), ec);
  if (ec)
    return fail(fmt::format("set modification time {}: {}", path, ec.message()));
  return {};
}

Result<void> writeFiles(
    const std::string& root,
    std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
  for (const auto& [path, content] : files)
    SORN_TRY(writeLauncherValidationFile(root, path, content));
  return {};
}

Result<void> assertFiles(
    const std::string& root,
    std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
  for (const auto& [path, content] : files)
    SORN_TRY(assertLauncherValidationFile(root, path, content));
  return {};
}

// The recorded signature, or why it could not be read.
std::string recordedSignature(const Result<engine::launcherStateFile>& state) {
  return state ? state->ManifestSignature : state.error().text();
}

}  // namespace

Result<platform::Process> startHiddenValidationProcess(const std::string& executable,
                                                       const std::string& workDir,
                                                       const std::vector<std::string>& args) {
  return platform::spawn(
      {.program = executable, .args = args, .workDir = workDir, .hideWindow = true});
}

Result<void> validateProductionGameStart(const std::string& gameRoot) {
  SORN_ASSIGN(const ExtensionlessGameFixture fixture, extensionlessGameFixture());
  const std::string game = platform::nativeJoin(gameRoot, game::kExecutable);
  Result<void> prepared = engine::copyFile(fixture.program, game);
  if (prepared)
    prepared = allowExtensionlessGameToRun(game);
  if (!prepared)
    return fail(Error::wrap("prepare extensionless game fixture", std::move(prepared).error()));
  auto started = startHiddenValidationProcess(game, gameRoot, fixture.args);
  if (!started)
    return fail(Error::wrap("start extensionless game fixture", std::move(started).error()));
  auto exited = started->wait();
  if (!exited)
    return fail(Error::wrap("wait for extensionless game fixture", std::move(exited).error()));
  if (*exited != 0)
    return fail(fmt::format("wait for extensionless game fixture: exit status {}", *exited));
  return {};
}

Result<void> validateLauncherUpdateScenario(const ValidationEngine& engine) {
  SORN_ASSIGN(const TemporaryFolder temp, TemporaryFolder::create("qormmo-launcher-validation-"));
  const std::string& launcherRoot = temp.path();
  const std::string root = launcherinstance::GameRoot(launcherRoot);
  SORN_TRY(platform::makeDirs(root));
  SORN_TRY(validateProductionGameStart(root));

  const launcherFile a = launcherValidationFile("Data/a.sorn", "stable-pack");
  const launcherFile newB = launcherValidationFile("Data/b.sorn", "new-pack-b");
  const launcherFile newC = launcherValidationFile("Data/c.sorn", "new-pack-c");
  const auto newDefaults =
      std::vector{launcherValidationFile("defaults/kelv.ini", "resolution 1600 900\n")};
  const launcherManifest oldManifest =
      scenarioManifest("old", "old-signature",
                       {a, launcherValidationFile("Data/b.sorn", "old-pack-b"),
                        launcherValidationFile("Data/obsolete.sorn", "obsolete-pack")},
                       std::nullopt);
  const launcherManifest newManifest =
      scenarioManifest("new", "new-signature", {a, newB, newC}, newDefaults);
  const launcherManifest metadataOnly =
      scenarioManifest("metadata-only", "metadata-signature", {a, newB, newC}, newDefaults);
  const std::vector<std::string> managed = {"Data/a.sorn", "Data/b.sorn", "Data/obsolete.sorn"};
  const ContextPtr ctx = Context::background();

  SORN_TRY(writeFiles(root, {{"Data/a.sorn", "stable-pack"},
                             {"Data/b.sorn", "old-pack-b"},
                             {"Data/obsolete.sorn", "obsolete-pack"},
                             {game::kSettingsFile, kPlayerSettings}}));
  const std::string packA = platform::nativeJoin(root, "Data/a.sorn");
  SORN_TRY(setModified(packA, kPackTime));

  // A normal update over a trusted installation.
  SORN_ASSIGN(
      const engine::launcherUpdatePlan plan,
      engine.buildPlan(ctx, root, &oldManifest, managed, engine::ForceHashing::No, newManifest));
  const std::vector<std::string> changed = launcherValidationPaths(plan.Changed);
  if (fmt::format("{}", fmt::join(changed, ",")) != "Data/b.sorn,Data/c.sorn")
    return fail(fmt::format("normal update changed files={}", formatList(changed)));
  if (!plan.Defaults.empty())
    return fail("existing kelv.ini was selected as a default");
  if (plan.Removed != std::vector<std::string>{"Data/obsolete.sorn"})
    return fail(fmt::format("normal update removed files={}", formatList(plan.Removed)));

  ContentServer server({{newB, "new-pack-b"}, {newC, "new-pack-c"}});
  const std::string endpoint = server.baseUrl();
  SORN_TRY(engine::writeJSONFile(engine::launcherControlPath(root, {engine::kLauncherStateName}),
                                 engine::launcherStateFile{
                                     .Version = "old",
                                     .Endpoint = endpoint,
                                     .ManifestSignature = "old-signature",
                                     .ManagedFiles = managed,
                                     .UpdatedAt = std::chrono::system_clock::now(),
                                 }));
  SORN_TRY(engine::writeJSONFile(
      engine::launcherControlPath(root, {engine::kInstalledManifestName}), oldManifest));
  const std::string staging = engine::launcherControlPath(root, {engine::kStagingName});
  SORN_TRY(platform::makeDirs(staging));

  const backend::BackendConfig config{.Endpoint = endpoint};
  const auto backend =
      backend::NewLauncherBackend(launcherRoot, root, backend::SkipSelfUpdateOnce::No,
                                  [config] { return Result<backend::BackendConfig>(config); });
  engine::KeptDownloads keep(root);
  SORN_TRY(keep.prepare(ctx, plan.Changed));
  SORN_TRY(engine::downloadLauncherFiles(ctx, *backend, endpoint, keep, plan.Changed));
  SORN_TRY(engine::verifyStagedLauncherFiles(ctx, *backend, keep, plan.Changed));
  SORN_TRY(keep.stage(staging, plan.Changed));
  SORN_TRY(engine::commitLauncherFiles(*backend, root, endpoint, staging, newManifest, plan));

  const std::map<std::string, int> requests = server.requests();
  if (requests != std::map<std::string, int>{{newB.Download.Path, 1}, {newC.Download.Path, 1}})
    return fail(fmt::format("download requests={}", formatMap(requests)));

  SORN_TRY(assertLauncherValidationFile(root, "Data/a.sorn", "stable-pack"));
  if (platform::exists(platform::nativeJoin(launcherRoot, "Data")))
    return fail("game content was written beside Sorn-MMO.exe");
  if (platform::exists(engine::launcherControlPath(launcherRoot, {engine::kLauncherStateName})))
    return fail("game update state was written beside Sorn-MMO.exe");
  SORN_ASSIGN(const platform::FileInfo packInfo, platform::stat(packA));
  if (packInfo.modified != kPackTime)
    return fail(
        fmt::format("unchanged pack timestamp changed: {}", formatRfc3339(packInfo.modified)));

  SORN_TRY(assertFiles(root, {{"Data/b.sorn", "new-pack-b"},
                              {"Data/c.sorn", "new-pack-c"},
                              {game::kSettingsFile, kPlayerSettings}}));
  if (platform::exists(platform::nativeJoin(root, "Data/obsolete.sorn")))
    return fail("obsolete managed file was not removed");
  if (auto state = engine::readInstallState(root);
      !state || state->ManifestSignature != "new-signature")
    return fail(fmt::format("installed state was not committed: {}", recordedSignature(state)));

  // A release that changes only its records.
  SORN_ASSIGN(const engine::launcherStateFile updated, engine::readInstallState(root));
  SORN_ASSIGN(const engine::launcherUpdatePlan metadataPlan,
              engine.buildPlan(ctx, root, &newManifest, updated.ManagedFiles,
                               engine::ForceHashing::No, metadataOnly));
  if (engine::launcherUpdatePlanHasChanges(metadataPlan))
    return fail("metadata-only release was reported as a client update");
  if (auto committed =
          engine::commitLauncherFiles(*backend, root, endpoint, "", metadataOnly, metadataPlan);
      !committed)
    return fail(Error::wrap("commit metadata-only release", std::move(committed).error()));
  auto recorded = engine::readInstallState(root);
  if (!recorded || recorded->ManifestSignature != "metadata-signature" ||
      recorded->Version != "metadata-only")
    return fail(fmt::format("metadata-only release was not committed: {}",
                            recorded ? fmt::format("version={} signature={}", recorded->Version,
                                                   recorded->ManifestSignature)
                                     : recorded.error().text()));

  // A damaged file of the right size: a trusted update accepts it by size, a repair does not.
  SORN_TRY(writeLauncherValidationFile(root, "Data/a.sorn", "broken-pack"));
  SORN_ASSIGN(const engine::launcherUpdatePlan fast,
              engine.buildPlan(ctx, root, &metadataOnly, recorded->ManagedFiles,
                               engine::ForceHashing::No, metadataOnly));
  if (!fast.Changed.empty())
    return fail("fast update unexpectedly hashed same-size client files");
  SORN_ASSIGN(const engine::launcherUpdatePlan repair,
              engine.buildPlan(ctx, root, &metadataOnly, recorded->ManagedFiles,
                               engine::ForceHashing::Yes, metadataOnly));
  const std::vector<std::string> repaired = launcherValidationPaths(repair.Changed);
  if (repaired != std::vector<std::string>{"Data/a.sorn"})
    return fail(fmt::format("repair changed files={}", formatList(repaired)));
  return {};
}

Result<void> validateLauncherTransactionRecovery() {
  SORN_ASSIGN(const TemporaryFolder temp, TemporaryFolder::create("qormmo-launcher-recovery-"));
  const std::string& root = temp.path();
  const std::string rollback = engine::launcherControlPath(root, {engine::kRollbackName});
  const std::string rollbackMetadata = platform::joinPath(rollback, engine::kRollbackMetadataName);

  // The records of the installation the interrupted commit started from, and their backups.
  launcherManifest installed;
  installed.Signature.Value = "old-signature";
  SORN_TRY(engine::writeJSONFile(engine::launcherControlPath(root, {engine::kLauncherStateName}),
                                 engine::launcherStateFile{
                                     .Version = "old",
                                     .ManifestSignature = "old-signature",
                                     .UpdatedAt = std::chrono::system_clock::now(),
                                 }));
  SORN_TRY(engine::writeJSONFile(
      engine::launcherControlPath(root, {engine::kInstalledManifestName}), installed));
  for (std::string_view name : {engine::kLauncherStateName, engine::kInstalledManifestName})
    SORN_TRY(engine::copyFile(engine::launcherControlPath(root, {name}),
                              platform::joinPath(rollbackMetadata, name)));

  // Half-way: one file replaced, one added, one removed (its original moved aside).
  SORN_TRY(
      writeFiles(root, {{"Data/replaced.sorn", "new-replaced"}, {"Data/added.sorn", "new-added"}}));
  const std::string rollbackFiles = platform::joinPath(rollback, engine::kRollbackFilesName);
  SORN_TRY(writeFiles(rollbackFiles, {{"Data/replaced.sorn", "old-replaced"},
                                      {"Data/removed.sorn", "old-removed"}}));
  const std::string replace(engine::kLauncherActionReplace), remove(engine::kLauncherActionRemove);
  SORN_TRY(engine::writeJSONFile(
      engine::launcherControlPath(root, {engine::kTransactionName}),
      engine::launcherTransaction{
          .Schema = engine::kLauncherTransactionSchema,
          .TargetManifestSignature = "new-signature",
          .PreviousStateExisted = true,
          .PreviousManifestExisted = true,
          .Entries = {{"Data/replaced.sorn", "Data/replaced.sorn", replace, true},
                      {"Data/added.sorn", "Data/added.sorn", replace, false},
                      {"Data/removed.sorn", "", remove, true}},
      }));

  SORN_TRY(engine::recoverLauncherTransaction(root));
  SORN_TRY(assertFiles(
      root, {{"Data/replaced.sorn", "old-replaced"}, {"Data/removed.sorn", "old-removed"}}));
  if (platform::exists(platform::nativeJoin(root, "Data/added.sorn")))
    return fail("rollback did not remove an added file");
  if (engine::launcherTransactionPending(root))
    return fail("rollback journal was not removed");
  return {};
}

Result<void> validateLauncherUpdateEngine(std::ostream& out, const ValidationEngine& engine) {
  SORN_TRY(validateLauncherContentEngine(out));
  SORN_TRY(validateGameLayoutMigration(engine));
  SORN_TRY(validateLauncherUpdateScenario(engine));
  SORN_TRY(validateLauncherTransactionRecovery());
  return validateLauncherConnectEndpointFlow(engine);
}

}  // namespace sorn::validation
