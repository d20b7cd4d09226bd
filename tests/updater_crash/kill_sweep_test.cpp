// The updater killed right before each of its file operations (a log-off, a shutdown, a
// crash), then the player starts the launcher in place, once. Whatever the step, and whether
// the new launcher comes up or not, that one start ends where an uninterrupted update ends: the
// new launcher confirmed, or the previous one back with the failure recorded, and nothing else
// left in the self-update folder. A new launcher that cannot come up may be the one the player
// starts: it hands itself back to the updater before its window, which starts it again under
// watch and takes it back.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "selfupdate/files.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "updater/updater.h"
#include "world.h"

namespace sorn::updater {
namespace {

using sorn::testing::kKilledExitCode;
using sorn::testing::readFile;
using sorn::testing::UpdaterWorld;

struct Scenario {
  std::string name;
  std::string newMode;  // how the published launcher behaves ("up" or "exit")
};

void PrintTo(const Scenario& s, std::ostream* out) {
  *out << s.name;
}

// The files under the self-update folder, relative to it.
std::vector<std::string> selfUpdateFiles(const UpdaterWorld& w) {
  std::vector<std::string> files;
  const std::filesystem::path root = selfupdate::Root(w.gameRoot());
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    files.push_back(std::filesystem::relative(it->path(), root).string());
  std::ranges::sort(files);
  return files;
}

class KillSweep : public ::testing::TestWithParam<Scenario> {
 protected:
  const std::string oldLauncher = UpdaterWorld::launcher("up", "old");
  const std::string newLauncher = UpdaterWorld::launcher(GetParam().newMode, "new");
  const bool comesUp = GetParam().newMode == "up";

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
    const auto job = w.prepare(oldLauncher, newLauncher, UpdaterWorld::endedPid());
    r.manifest = job.Manifest;
    auto updater = w.startUpdater({"--apply", "--session=" + job.Session,
                                   "--parent-pid=" + std::to_string(job.ParentPID), testWord});
    r.exitCode = updater.wait().value_or(-1);
    EXPECT_TRUE(w.quiet());
    return r;
  }

  // Where an update ends, interrupted or not.
  void expectSettled(const Run& r) {
    const UpdaterWorld& w = *r.world;
    const auto log = w.launches();
    ASSERT_FALSE(log.empty());
    if (comesUp) {
      EXPECT_EQ(which(readFile(w.launcherPath())), "new");
      EXPECT_TRUE(log.back().starts_with("new ") && log.back().ends_with(" available verified"))
          << log.back();
      EXPECT_EQ(selfUpdateFiles(w), std::vector<std::string>{"updater.lock"});
      return;
    }
    EXPECT_EQ(which(readFile(w.launcherPath())), "old");
    EXPECT_EQ(log.back(), "old - available warned");
    selfupdate::FailedUpdate failed;
    ASSERT_TRUE(selfupdate::ReadJSON(selfupdate::FailedPath(w.gameRoot()), failed));
    EXPECT_EQ(failed.SHA256, r.manifest.Launcher.SHA256);
    EXPECT_EQ(selfUpdateFiles(w), (std::vector<std::string>{"failed.json", "updater.lock"}));
  }
};

TEST_P(KillSweep, EveryStepEndsInALauncherThatStartsAtTheNextStart) {
  std::vector<std::string> ops;
  {
    sorn::testing::TempDir scratch;
    Run counted = runUpdater("--test-op-log=" + scratch / "ops");
    const std::string text = readFile(scratch / "ops");
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      ops.push_back(text.substr(start, end - start));
    EXPECT_EQ(counted.exitCode, comesUp ? 0 : 1);
    expectSettled(counted);
  }
  // The sweep covers the new launcher moved into place with nobody left to watch it, and for
  // one that cannot come up the previous one moved back.
  auto position = [&](const std::string& source) {
    auto it = std::ranges::find_if(ops, [&](const std::string& op) {
      return op.starts_with("replace ") && op.ends_with(source);
    });
    return it == ops.end() ? 0 : int(it - ops.begin()) + 1;
  };
  const int replaced = position("/candidate/Sorn-MMO.exe");
  ASSERT_GT(replaced, 0) << ::testing::PrintToString(ops);
  ASSERT_LT(replaced, int(ops.size()));
  if (!comesUp) {
    ASSERT_GT(position("/previous/Sorn-MMO.exe"), replaced) << ::testing::PrintToString(ops);
  }

  for (int k = 1; k <= int(ops.size()); ++k) {
    SCOPED_TRACE("killed before operation " + std::to_string(k) + ": " + ops[k - 1]);
    Run r = runUpdater("--test-kill-at=" + std::to_string(k));
    UpdaterWorld& w = *r.world;
    EXPECT_EQ(r.exitCode, kKilledExitCode);
    EXPECT_NE(which(readFile(w.launcherPath())), "neither");
    EXPECT_TRUE(sorn::testing::startable(w.launcherPath()));

    // The player starts the launcher in place, whichever it is.
    (void)w.startLauncher().wait();
    ASSERT_TRUE(w.quiet());
    expectSettled(r);
  }
}

INSTANTIATE_TEST_SUITE_P(Updater, KillSweep,
                         ::testing::Values(Scenario{"NewLauncherComesUp", "up"},
                                           Scenario{"NewLauncherCannotComeUp", "exit"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sorn::updater
