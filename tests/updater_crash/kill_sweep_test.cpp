// The updater killed right before each of its file operations, then the flow resumed the way
// a player resumes it: by starting the launcher in place, whose update check hands a job that
// is still there to the updater again. Whatever the step, the launcher folder holds a whole
// launcher, the old or the new one, and the resumed flow ends where an uninterrupted one ends.
// One exception cannot be helped: from the moment a new launcher is in place until the
// updater has seen it come up, only the updater can take it back. A new launcher that cannot
// even start, in place while its updater is killed, stays; the previous one is kept beside it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "selfupdate/files.h"
#include "support/temp_dir.h"
#include "updater/updater.h"
#include "world.h"

namespace sorn::updater {
namespace {

using sorn::testing::readFile;
using sorn::testing::UpdaterWorld;

constexpr int kKilledExitCode = 128 + 9;

struct Scenario {
  std::string name;
  std::string newMode;  // how the published launcher behaves ("up" or "exit")
};

void PrintTo(const Scenario& s, std::ostream* out) {
  *out << s.name;
}

class KillSweep : public ::testing::TestWithParam<Scenario> {
 protected:
  const std::string oldLauncher = UpdaterWorld::launcher("up", "old");
  const std::string newLauncher = UpdaterWorld::launcher(GetParam().newMode, "new");

  std::string which(const std::string& launcher) const {
    return launcher == oldLauncher ? "old" : launcher == newLauncher ? "new" : "neither";
  }

  // A staged update as the old launcher leaves it, and the updater started on it.
  struct Run {
    std::unique_ptr<UpdaterWorld> world = std::make_unique<UpdaterWorld>();
    selfupdate::Manifest manifest;
    int exitCode = -1;
  };
  Run runUpdater(const std::string& testWord) {
    Run r;
    UpdaterWorld& w = *r.world;
    w.placeLauncher(oldLauncher);
    w.placeUpdater(UpdaterWorld::updaterUnderTest());
    r.manifest = w.publish(newLauncher);
    auto job = w.stage(r.manifest, newLauncher, UpdaterWorld::endedPid());
    auto updater = w.startUpdater({"--apply", "--session=" + job.Session,
                                   "--parent-pid=" + std::to_string(job.ParentPID), testWord});
    r.exitCode = updater.wait().value_or(-1);
    EXPECT_TRUE(w.quiet());
    return r;
  }
};

TEST_P(KillSweep, EveryStepCanBeInterruptedAndResumed) {
  const bool comesUp = GetParam().newMode == "up";
  std::vector<std::string> ops;
  {
    sorn::testing::TempDir scratch;
    Run counted = runUpdater("--test-op-log=" + scratch / "ops");
    const std::string text = readFile(scratch / "ops");
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      ops.push_back(text.substr(start, end - start));
    EXPECT_EQ(counted.exitCode, comesUp ? 0 : 1);
    EXPECT_EQ(which(readFile(counted.world->launcherPath())), comesUp ? "new" : "old");
  }
  ASSERT_GE(ops.size(), 8u);

  // Killed between these, a new launcher that cannot start is left in place.
  auto position = [&](const std::string& prefix, const std::string& suffix) {
    for (size_t i = 0; i < ops.size(); ++i)
      if (ops[i].starts_with(prefix) && ops[i].ends_with(suffix))
        return int(i) + 1;
    return 0;
  };
  const int replaced = position("replace ", "/candidate/Sorn-MMO.exe");
  const int restored = position("replace ", "/previous/Sorn-MMO.exe");
  ASSERT_GT(replaced, 0);
  if (!comesUp) {
    ASSERT_GT(restored, replaced);
  }

  for (int k = 1; k <= int(ops.size()); ++k) {
    SCOPED_TRACE("killed before operation " + std::to_string(k) + ": " + ops[k - 1]);
    Run r = runUpdater("--test-kill-at=" + std::to_string(k));
    UpdaterWorld& w = *r.world;
    EXPECT_EQ(r.exitCode, kKilledExitCode);
    EXPECT_NE(which(readFile(w.launcherPath())), "neither");
    EXPECT_EQ(access(w.launcherPath().c_str(), X_OK), 0);

    // The player starts the launcher in place.
    (void)w.startLauncher().wait();
    ASSERT_TRUE(w.quiet());
    const std::string final = which(readFile(w.launcherPath()));
    const bool jobLeft = platform::exists(selfupdate::JobPath(w.gameRoot()));
    const auto log = w.launches();
    ASSERT_FALSE(log.empty());
    if (comesUp) {
      EXPECT_FALSE(jobLeft);
      EXPECT_EQ(final, "new");
      EXPECT_TRUE(log.back().starts_with("new ") && log.back().ends_with(" available verified"))
          << log.back();
      continue;
    }
    if (k > replaced && k <= restored) {
      EXPECT_EQ(final, "new");
      EXPECT_TRUE(platform::exists(previousPath(w.gameRoot())));
      continue;
    }
    EXPECT_FALSE(jobLeft);
    EXPECT_EQ(final, "old");
    EXPECT_EQ(log.back(), "old - available warned");
    selfupdate::FailedUpdate failed;
    ASSERT_TRUE(selfupdate::ReadJSON(selfupdate::FailedPath(w.gameRoot()), failed));
    EXPECT_EQ(failed.SHA256, r.manifest.Launcher.SHA256);
  }
}

INSTANTIATE_TEST_SUITE_P(Updater, KillSweep,
                         ::testing::Values(Scenario{"NewLauncherComesUp", "up"},
                                           Scenario{"NewLauncherExits", "exit"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sorn::updater
