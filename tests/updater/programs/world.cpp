#include "world.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "platform/files.h"
#include "selfupdate/files.h"
#include "support/environment.h"
#include "support/programs.h"
#include "support/selfupdate_fixture.h"

namespace sorn::testing {

namespace {

// Every update copies, downloads and flushes executables of several MiB: on tmpfs the flushes
// cost nothing, and what the processes leave behind is the same on any file system.
[[maybe_unused]] const bool kOnTmpfs = [] {
#ifndef _WIN32
  if (access("/dev/shm", W_OK) == 0)
    setEnvironment(kTempFolderVariable, "/dev/shm");
#endif
  return true;
}();

const std::string& fileBytes(const char* path) {
  static std::map<std::string, std::string> cache;
  auto [it, added] = cache.try_emplace(path);
  if (added)
    it->second = readFile(path);
  return it->second;
}

}  // namespace

UpdaterWorld::UpdaterWorld()
    : key(makeTestKey()), server(releaseDir.path()), processes(dir.path()) {
  EXPECT_TRUE(platform::makeDirs(gameRoot()));
}

UpdaterWorld::~UpdaterWorld() {
  if (!quiet(std::chrono::seconds(10)))
    processes.killAll();
}

std::string UpdaterWorld::launcher(const std::string& mode, const std::string& tag) {
  return fileBytes(STANDIN_LAUNCHER) + "\n#standin " + mode + " " + tag + "\n";
}

std::string UpdaterWorld::updaterUnderTest() {
  return fileBytes(UPDATER_UNDER_TEST);
}

std::string UpdaterWorld::productUpdater() {
  return fileBytes(PRODUCT_UPDATER);
}

std::string UpdaterWorld::launcherPath() const {
  return selfupdate::LauncherPath(launcherRoot());
}

void UpdaterWorld::placeLauncher(const std::string& bytes) {
  writeFile(launcherPath(), bytes);
  EXPECT_TRUE(platform::makeExecutable(launcherPath()));
}

void UpdaterWorld::placeUpdater(const std::string& bytes) {
  const std::string path = selfupdate::UpdaterPath(gameRoot());
  writeFile(path, bytes);
  EXPECT_TRUE(platform::makeExecutable(path));
}

selfupdate::Manifest UpdaterWorld::publish(const std::string& launcherBytes) {
  auto m = makeSelfUpdateManifest(key, launcherBytes, updaterUnderTest());
  writeSelfUpdateRelease(releaseDir.path(), m, launcherBytes, updaterUnderTest());
  writeRelease(makeRelease(key, std::map<std::string, std::string>{{"game", "a game"}}),
               releaseDir.path());
  return m;
}

selfupdate::Job UpdaterWorld::stage(const selfupdate::Manifest& m, const std::string& launcherBytes,
                                    int64_t parentPID) {
  const std::string candidate =
      selfupdate::CandidatePath(gameRoot(), selfupdate::kLauncherFileName);
  writeFile(candidate, launcherBytes);
  EXPECT_TRUE(platform::makeExecutable(candidate));
  selfupdate::Job job{1,        "00112233445566778899aabbccddeeff", parentPID, 0,
                      "staged", std::chrono::system_clock::now(),   m};
  EXPECT_TRUE(selfupdate::WriteJSON(selfupdate::JobPath(gameRoot()), job));
  return job;
}

selfupdate::Job UpdaterWorld::prepare(const std::string& oldLauncher,
                                      const std::string& newLauncher, int64_t parentPID) {
  if (!oldLauncher.empty())
    placeLauncher(oldLauncher);
  placeUpdater(updaterUnderTest());
  const selfupdate::Manifest m = publish(newLauncher);
  if (parentPID > 0)
    return stage(m, newLauncher, parentPID);
  return selfupdate::Job{.Manifest = m};
}

std::vector<std::string> UpdaterWorld::environment() const {
  return {"SORN_TEST_ENDPOINT=" + server.endpoint(),
          "SORN_TEST_PUBLIC_KEY=" + key.publicKeyHex,
          "SORN_TEST_LAUNCH_LOG=" + dir / "launches.log",
          "SORN_TEST_READY_TIMEOUT_MS=" + std::to_string(readyTimeoutMs),
          "SORN_TEST_PARENT_TIMEOUT_MS=" + std::to_string(parentTimeoutMs),
          "SORN_TEST_BUSY_PATIENCE_MS=" + std::to_string(busyPatienceMs),
          "SORN_TEST_LOCK_TIMEOUT_MS=" + std::to_string(lockTimeoutMs)};
}

platform::Process UpdaterWorld::startLauncher() {
  return startLauncher(launcherPath());
}

platform::Process UpdaterWorld::startLauncher(const std::string& program) {
  auto p = platform::spawn(processes.start(environment(), "", program, {}, launcherRoot()));
  EXPECT_TRUE(p) << p.error().text();
  return p ? *p : platform::Process();
}

platform::Process UpdaterWorld::startUpdater(const std::vector<std::string>& words) {
  auto p = platform::spawn(processes.start(environment(), stderrFile(),
                                           selfupdate::UpdaterPath(gameRoot()), words, gameRoot()));
  EXPECT_TRUE(p) << p.error().text();
  return p ? *p : platform::Process();
}

std::string UpdaterWorld::errors() const {
  std::string text = readFile(stderrFile());
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
    text.erase(at, 1);
  return text;
}

std::vector<std::string> UpdaterWorld::launches() const {
  std::vector<std::string> lines;
  const std::string text = platform::readFile(dir / "launches.log").value_or("");
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

bool UpdaterWorld::quiet(std::chrono::seconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int calm = 0;
  while (calm < 3) {
    calm = processes.running() ? 0 : calm + 1;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

int64_t UpdaterWorld::endedPid() {
  auto p = platform::spawn(quickExitProgram());
  EXPECT_TRUE(p);
  if (!p)
    return 1;
  (void)p->wait();
  return p->pid();
}

}  // namespace sorn::testing
