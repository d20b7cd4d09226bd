#pragma once
// A launcher folder with the stand-in launcher and the test build of the updater, a release
// server publishing a self-update release for them, and the means to start, watch and stop
// the processes of a self-update, as the updater's tests and its kill sweep need them.

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "selfupdate/records.h"
#include "support/programs.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"

namespace sorn::testing {

class UpdaterWorld {
 public:
  UpdaterWorld();
  // Ends whatever still runs from the launcher or game folder.
  ~UpdaterWorld();
  UpdaterWorld(const UpdaterWorld&) = delete;
  UpdaterWorld& operator=(const UpdaterWorld&) = delete;

  // The stand-in launcher whose last line is "#standin <mode> <tag>" (see standin_launcher.cpp).
  static std::string launcher(const std::string& mode, const std::string& tag);
  static std::string updaterUnderTest();  // the test build of the updater
  static std::string productUpdater();    // LauncherUpdater.exe as shipped

  // Puts these bytes in place as the launcher and the updater (executable).
  void placeLauncher(const std::string& bytes);
  void placeUpdater(const std::string& bytes);
  // Publishes `launcherBytes` with the test updater, and a game release to check after it.
  selfupdate::Manifest publish(const std::string& launcherBytes);
  // What the launcher leaves for the updater: the candidate and a "staged" job naming the
  // published manifest, with `parentPID` as its parent.
  selfupdate::Job stage(const selfupdate::Manifest& m, const std::string& launcherBytes,
                        int64_t parentPID);
  // The usual start: `oldLauncher` in place (none when empty) with the test updater, and
  // `newLauncher` published and, with a `parentPID` above 0, staged. Gives the job, whose
  // manifest is the published one (the job is only a record when nothing was staged).
  selfupdate::Job prepare(const std::string& oldLauncher, const std::string& newLauncher,
                          int64_t parentPID = 0);

  // The launcher in place, started as a player would (no words); or another program of the
  // launcher folder.
  platform::Process startLauncher();
  platform::Process startLauncher(const std::string& program);
  // An updater in the game folder started directly, standard error to stderrFile().
  platform::Process startUpdater(const std::vector<std::string>& words);

  // Lines of the launches log, in order.
  std::vector<std::string> launches() const;
  // Waits until nothing that was started from here runs any more; false after `timeout`.
  bool quiet(std::chrono::seconds timeout = std::chrono::seconds(60)) const;
  // A process identifier that no longer runs.
  static int64_t endedPid();

  std::string launcherRoot() const { return dir / "launcher"; }
  std::string gameRoot() const { return dir / "launcher/SornMMO"; }
  std::string launcherPath() const;
  std::string stderrFile() const { return dir / "updater-stderr"; }
  // What the updaters wrote to standard error, with Windows line ends as "\n".
  std::string errors() const;

  TempDir dir;
  TempDir releaseDir;
  TestKey key;
  ReleaseServer server;
  int readyTimeoutMs = 60000;
  static constexpr int kParentTimeoutMs = 60000;
  int parentTimeoutMs = kParentTimeoutMs;
  int busyPatienceMs = 10000;
  int lockTimeoutMs = 60000;
  // The processes started here, and what they start.
  ProcessFamily processes;

 private:
  std::vector<std::string> environment() const;
};

}  // namespace sorn::testing
