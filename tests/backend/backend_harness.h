#pragma once
// A launcher folder, a signed release served on loopback, and a backend wired to both, with
// its events recorded. Operations are started through the public entry points and awaited.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/launcher_backend.h"
#include "backend/recording_sink.h"
#include "selfupdate/records.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"

namespace sorn::backend::testing {

class BackendHarness {
 public:
  BackendHarness();
  ~BackendHarness();

  // Publishes `draft` (signed with the harness key unless another is given).
  sorn::testing::TestRelease publish(const sorn::testing::ReleaseContent& draft);
  sorn::testing::TestRelease publish(const sorn::testing::ReleaseContent& draft,
                                     const sorn::testing::TestKey& key);

  // Publishes a self-update manifest for these two executables (replacing the harness's
  // default, an old version that every check accepts without comparing files).
  selfupdate::Manifest publishSelfUpdate(const std::string& launcher, const std::string& updater,
                                         const std::string& version);

  // Starts an operation through `start`, which must be accepted, waits for its end and gives
  // the states it emitted.
  std::vector<LauncherState> run(const std::function<Result<void>()>& start);
  std::vector<LauncherState> checkForUpdates();
  std::vector<LauncherState> installOrUpdate();
  std::vector<LauncherState> repair();

  // Waits (up to 5 s) for the running operation to publish "error", then for it to end.
  bool endsInErrorPromptly();

  // Requests for payloads (everything in the release folder but the two manifests) so far.
  int payloadRequests() const;

  // Paths.
  const std::string& launcherRoot() const { return launcherDir.path(); }
  std::string gameRoot() const { return launcherDir / "SornMMO"; }
  std::string game(const std::string& rel) const { return gameRoot() + "/" + rel; }
  std::string metadata(const std::string& name) const { return gameRoot() + "/.launcher/" + name; }

  // The endpoint the backend's configuration gives (the release server's by default).
  std::string endpoint;

  sorn::testing::TempDir launcherDir;
  sorn::testing::TempDir releaseDir;
  sorn::testing::TestKey key;
  std::unique_ptr<sorn::testing::ReleaseServer> server;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<LauncherBackend> backend;
};

// The standard test release: an executable client that really runs (a copy of a system
// program), two data files and a default settings file.
sorn::testing::ReleaseContent standardRelease(const std::string& version = "1.0.0");
std::string clientProgram();

// The last state of a run; fails the test when there is none.
LauncherState last(const std::vector<LauncherState>& states);
// Status words in order, each run kept once.
std::vector<std::string> statusRuns(const std::vector<LauncherState>& states);

// A program named "game" started from `folder` (a copy of a system binary), killed and
// reaped on destruction.
class RunningGame {
 public:
  explicit RunningGame(const std::string& folder);
  ~RunningGame();
  RunningGame(const RunningGame&) = delete;
  RunningGame& operator=(const RunningGame&) = delete;

 private:
  int pid_ = -1;
};

}  // namespace sorn::backend::testing
