#include "backend/backend_harness.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "support/selfupdate_fixture.h"

namespace sorn::backend::testing {

namespace {
// A small program that stays up until killed when started with a long duration.
constexpr const char* kSystemProgram = "/bin/sleep";
}  // namespace

std::string clientProgram() {
  static const std::string bytes = sorn::testing::readFile(kSystemProgram);
  return bytes;
}

sorn::testing::ReleaseContent standardRelease(const std::string& version) {
  sorn::testing::ReleaseContent draft;
  draft.version = version;
  draft.files = {
      {"game", clientProgram()},
      {"data/a.txt", std::string(5000, 'a')},
      {"data/b.bin", "bravo bravo bravo"},
  };
  draft.defaults = {{"defaults/kelv.ini", "[video]\nwidth=1280\n"}};
  return draft;
}

BackendHarness::BackendHarness()
    : key(sorn::testing::makeTestKey()),
      server(std::make_unique<sorn::testing::ReleaseServer>(releaseDir.path())),
      sink(std::make_shared<RecordingSink>()) {
  endpoint = server->endpoint();
  backend = NewLauncherBackend(
      launcherDir.path(), gameRoot(), SkipSelfUpdateOnce::No, [this]() -> Result<BackendConfig> {
        return BackendConfig{.Endpoint = endpoint, .PublicKey = key.publicKey};
      });
  backend->Startup(sink, Context::background());
  publishSelfUpdate("an old launcher", "an old updater", "20000101-000000");
}

selfupdate::Manifest BackendHarness::publishSelfUpdate(const std::string& launcher,
                                                       const std::string& updater,
                                                       const std::string& version) {
  auto m = sorn::testing::makeSelfUpdateManifest(key, launcher, updater, version);
  sorn::testing::writeSelfUpdateRelease(releaseDir.path(), m, launcher, updater);
  return m;
}

BackendHarness::~BackendHarness() {
  // A test that failed half-way must not leave an operation waiting on the server.
  backend->CancelOperation();
  backend->waitIdle();
}

sorn::testing::TestRelease BackendHarness::publish(const sorn::testing::ReleaseContent& draft) {
  return publish(draft, key);
}

sorn::testing::TestRelease BackendHarness::publish(const sorn::testing::ReleaseContent& draft,
                                                   const sorn::testing::TestKey& signer) {
  auto rel = sorn::testing::makeRelease(signer, draft);
  sorn::testing::writeRelease(rel, releaseDir.path());
  return rel;
}

std::vector<LauncherState> BackendHarness::run(const std::function<Result<void>()>& start) {
  sink->clear();
  auto started = start();
  EXPECT_TRUE(started) << started.error().text();
  backend->waitIdle();
  return sink->states();
}

bool BackendHarness::endsInErrorPromptly() {
  bool ended = sink->waitFor([](const LauncherState& s) { return s.Status == "error"; },
                             std::chrono::seconds(5));
  backend->waitIdle();
  return ended;
}

std::vector<LauncherState> BackendHarness::checkForUpdates() {
  return run([&] { return backend->CheckForUpdates(); });
}
std::vector<LauncherState> BackendHarness::installOrUpdate() {
  return run([&] { return backend->InstallOrUpdate(); });
}
std::vector<LauncherState> BackendHarness::repair() {
  return run([&] { return backend->RepairClient(); });
}

int BackendHarness::payloadRequests() const {
  // Requests outside the release folder (the notices at the origin) are no payloads either.
  return server->totalRequests() - server->requests("manifest.json") -
         server->requests("self-update/manifest.json") - server->requests("");
}

LauncherState last(const std::vector<LauncherState>& states) {
  EXPECT_FALSE(states.empty());
  return states.empty() ? LauncherState{} : states.back();
}

std::vector<std::string> statusRuns(const std::vector<LauncherState>& states) {
  std::vector<std::string> runs;
  for (const auto& s : states)
    if (runs.empty() || runs.back() != s.Status)
      runs.push_back(s.Status);
  return runs;
}

RunningGame::RunningGame(const std::string& folder) {
  std::string program = folder + "/game";
  if (!platform::exists(program))
    sorn::testing::writeFile(program, clientProgram());
  EXPECT_EQ(::chmod(program.c_str(), 0755), 0);
  auto started = platform::spawn({.program = program, .args = {"300"}, .workDir = folder});
  EXPECT_TRUE(started) << started.error().text();
  if (!started)
    return;
  pid_ = started->pid();
  // The exec must have happened before the process counts as the client.
  for (int i = 0; i < 500 && !platform::processRunningInDirectory(folder, {"game"}); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(platform::processRunningInDirectory(folder, {"game"}));
}

RunningGame::~RunningGame() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGKILL);
  (void)platform::Process(pid_).wait();
}

}  // namespace sorn::backend::testing
