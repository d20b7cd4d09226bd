// The updater with real processes: the whole hand-over from a running stand-in launcher to
// the new one, the roll-back of a launcher that does not come up, and the jobs it refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "selfupdate/files.h"
#include "updater/updater.h"
#include "world.h"

namespace sorn::updater {
namespace {

using sorn::testing::readFile;
using sorn::testing::UpdaterWorld;
using V = std::vector<std::string>;

// Nothing of the exchange is left once an update is over.
void expectNoRecords(const UpdaterWorld& w) {
  for (const std::string& path :
       {selfupdate::JobPath(w.gameRoot()), appliedPath(w.gameRoot()), previousPath(w.gameRoot()),
        platform::dirName(selfupdate::CandidatePath(w.gameRoot(), "x"))})
    EXPECT_FALSE(platform::exists(path)) << path;
  auto markers = platform::listDir(selfupdate::Root(w.gameRoot()) + "/ready");
  EXPECT_TRUE(!markers || markers->empty());
}

TEST(Updater, RunningLauncherIsReplacedAndTheNewOneComesUp) {
  UpdaterWorld w;
  const std::string oldLauncher = UpdaterWorld::launcher("up", "old");
  const std::string newLauncher = UpdaterWorld::launcher("up", "new");
  w.placeLauncher(oldLauncher);
  w.placeUpdater(UpdaterWorld::updaterUnderTest());
  w.publish(newLauncher);

  auto old = w.startLauncher();
  ASSERT_EQ(old.wait().value_or(-1), 0);
  ASSERT_TRUE(w.quiet());

  EXPECT_TRUE(readFile(w.launcherPath()) == newLauncher);
  const V log = w.launches();
  ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "old - handed-over");
  // The new launcher was told its session, and its own first check found nothing to resume.
  EXPECT_TRUE(log[1].starts_with("new ")) << log[1];
  EXPECT_TRUE(log[1].ends_with(" available verified")) << log[1];
  EXPECT_TRUE(isLowerHex(log[1].substr(4, 32), 32)) << log[1];
  expectNoRecords(w);
  EXPECT_FALSE(platform::exists(selfupdate::FailedPath(w.gameRoot())));
}

TEST(Updater, LauncherThatDoesNotComeUpIsRolledBack) {
  struct Case {
    std::string mode;
    std::string outcome;
    std::string error;
    int readyTimeoutMs;  // an exit is seen at once, however slowly the launcher starts
  };
  for (const Case& c :
       {Case{"exit", "exited", "new launcher exited with code 3 before it was ready", 60000},
        Case{"hang", "hung", "new launcher was not ready within 2 s", 2000}}) {
    SCOPED_TRACE(c.mode);
    UpdaterWorld w;
    w.readyTimeoutMs = c.readyTimeoutMs;
    const std::string oldLauncher = UpdaterWorld::launcher("up", "old");
    const std::string badLauncher = UpdaterWorld::launcher(c.mode, "new");
    w.placeLauncher(oldLauncher);
    w.placeUpdater(UpdaterWorld::updaterUnderTest());
    const auto m = w.publish(badLauncher);

    auto old = w.startLauncher();
    ASSERT_EQ(old.wait().value_or(-1), 0);
    ASSERT_TRUE(w.quiet());

    EXPECT_TRUE(readFile(w.launcherPath()) == oldLauncher);
    const V log = w.launches();
    // A launcher ended for being late may not have got as far as saying so.
    ASSERT_GE(log.size(), c.mode == "hang" ? 2u : 3u) << ::testing::PrintToString(log);
    ASSERT_LE(log.size(), 3u) << ::testing::PrintToString(log);
    EXPECT_EQ(log.front(), "old - handed-over");
    if (log.size() == 3) {
      EXPECT_TRUE(log[1].starts_with("new ") && log[1].ends_with(" " + c.outcome)) << log[1];
    }
    // The previous launcher is back, and its check keeps it with the warning.
    EXPECT_EQ(log.back(), "old - available warned");

    selfupdate::FailedUpdate failed;
    ASSERT_TRUE(selfupdate::ReadJSON(selfupdate::FailedPath(w.gameRoot()), failed));
    EXPECT_EQ(failed.Schema, 1);
    EXPECT_EQ(failed.SHA256, m.Launcher.SHA256);
    EXPECT_EQ(failed.Version, m.Version);
    EXPECT_EQ(failed.Error, c.error);
    EXPECT_LT(std::chrono::system_clock::now() - failed.FailedAt, std::chrono::minutes(5));
    expectNoRecords(w);
  }
}

// Started directly on a staged job, with one line on standard error per problem. The launcher
// in place only reports that it was started.
TEST(Updater, JobsThatCannotBeAppliedLeaveTheLauncherInPlace) {
  struct Case {
    std::string name;
    std::function<void(UpdaterWorld&, selfupdate::Job&)> setUp;
    std::string session;  // "" for the job's own
    std::string stderrLine;
    bool jobKept;
    bool failedRecorded;
    bool launcherStarted;
  };
  const std::string jobSession = "00112233445566778899aabbccddeeff";
  const std::vector<Case> cases = {
      {"candidate changed",
       [](UpdaterWorld& w, selfupdate::Job&) {
         sorn::testing::writeFile(
             selfupdate::CandidatePath(w.gameRoot(), selfupdate::kLauncherFileName),
             UpdaterWorld::launcher("up", "neW"));
       },
       "", "LauncherUpdater: candidate launcher: file verification failed: Sorn-MMO.exe", false,
       true, true},
      {"another session", [](UpdaterWorld&, selfupdate::Job&) {},
       "ffffffffffffffffffffffffffffffff",
       "LauncherUpdater: self-update job belongs to another session", true, false, true},
      {"signed with another key",
       [](UpdaterWorld& w, selfupdate::Job& job) {
         auto other = sorn::testing::makeTestKey("another publisher");
         ASSERT_TRUE(selfupdate::SignManifest(other.secret, job.Manifest));
         ASSERT_TRUE(selfupdate::WriteJSON(selfupdate::JobPath(w.gameRoot()), job));
       },
       "", "LauncherUpdater: self-update manifest signature metadata is invalid", false, true,
       true},
      {"no job",
       [](UpdaterWorld& w, selfupdate::Job&) {
         ASSERT_TRUE(platform::removeFile(selfupdate::JobPath(w.gameRoot())));
       },
       "", "LauncherUpdater: self-update job: open ", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterWorld w;
    const std::string oldLauncher = UpdaterWorld::launcher("exit", "old");
    const std::string newLauncher = UpdaterWorld::launcher("up", "new");
    w.placeLauncher(oldLauncher);
    w.placeUpdater(UpdaterWorld::updaterUnderTest());
    const auto m = w.publish(newLauncher);
    auto job = w.stage(m, newLauncher, UpdaterWorld::endedPid());
    c.setUp(w, job);

    auto updater =
        w.startUpdater({"--apply", "--session=" + (c.session.empty() ? jobSession : c.session),
                        "--parent-pid=" + std::to_string(job.ParentPID)});
    EXPECT_EQ(updater.wait().value_or(-1), 1);
    ASSERT_TRUE(w.quiet());

    const std::string err = readFile(w.stderrFile());
    EXPECT_TRUE(err.starts_with(c.stderrLine)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(readFile(w.launcherPath()) == oldLauncher);
    EXPECT_EQ(platform::exists(selfupdate::JobPath(w.gameRoot())), c.jobKept);
    EXPECT_EQ(platform::exists(selfupdate::FailedPath(w.gameRoot())), c.failedRecorded);
    EXPECT_EQ(w.launches(), c.launcherStarted ? V{"old - exited"} : V{});
  }
}

TEST(Updater, ParentThatDoesNotEndStopsTheUpdate) {
  UpdaterWorld w;
  w.parentTimeoutMs = 1000;
  const std::string oldLauncher = UpdaterWorld::launcher("up", "old");
  const std::string newLauncher = UpdaterWorld::launcher("up", "new");
  w.placeLauncher(oldLauncher);
  w.placeUpdater(UpdaterWorld::updaterUnderTest());
  const auto m = w.publish(newLauncher);
  auto parent = platform::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(parent);
  auto job = w.stage(m, newLauncher, parent->pid());

  auto updater = w.startUpdater(
      {"--apply", "--session=" + job.Session, "--parent-pid=" + std::to_string(parent->pid())});
  EXPECT_EQ(updater.wait().value_or(-1), 1);
  EXPECT_EQ(readFile(w.stderrFile()), "LauncherUpdater: launcher process " +
                                          std::to_string(parent->pid()) +
                                          " did not end within 1 s\n");
  (void)parent->kill();
  (void)parent->wait();
  // The launcher that still runs keeps its place; the job will not be handed over again.
  EXPECT_TRUE(readFile(w.launcherPath()) == oldLauncher);
  EXPECT_TRUE(w.launches().empty());
  EXPECT_FALSE(platform::exists(selfupdate::JobPath(w.gameRoot())));
  EXPECT_TRUE(platform::exists(selfupdate::FailedPath(w.gameRoot())));
}

// The shipped program reads the job under its embedded key, and says how it is used.
TEST(Updater, ShippedProgramChecksUnderTheEmbeddedKey) {
  UpdaterWorld w;
  w.placeLauncher(UpdaterWorld::launcher("up", "old"));
  w.placeUpdater(UpdaterWorld::productUpdater());
  const std::string newLauncher = UpdaterWorld::launcher("up", "new");
  auto job = w.stage(w.publish(newLauncher), newLauncher, UpdaterWorld::endedPid());

  auto usage = w.startUpdater({"--apply", "--session=" + job.Session});
  EXPECT_EQ(usage.wait().value_or(-1), 2);
  EXPECT_EQ(readFile(w.stderrFile()),
            "LauncherUpdater: usage: LauncherUpdater.exe --apply --session=<32 hex digits> "
            "--parent-pid=<process id>\n");
  ASSERT_TRUE(platform::removeFile(w.stderrFile()));

  auto refused = w.startUpdater(
      {"--apply", "--session=" + job.Session, "--parent-pid=" + std::to_string(job.ParentPID)});
  EXPECT_EQ(refused.wait().value_or(-1), 1);
  EXPECT_EQ(readFile(w.stderrFile()),
            "LauncherUpdater: self-update manifest signature metadata is invalid\n");
  ASSERT_TRUE(w.quiet());
}

TEST(UpdaterArguments, ExactlyTheThreeWords) {
  const std::string s = "0123456789abcdef0123456789ABCDEF";
  auto ok = parseArguments(V{"--parent-pid=42", "--apply", "--session=" + s});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->session, s);
  EXPECT_EQ(ok->parentPID, 42);
  for (const V& bad : {V{}, V{"--apply", "--session=" + s}, V{"--apply", "--parent-pid=1"},
                       V{"--apply", "--session=" + s, "--parent-pid=0"},
                       V{"--apply", "--session=" + s, "--parent-pid=-4"},
                       V{"--apply", "--session=" + s, "--parent-pid=4x"},
                       V{"--apply", "--session=abc", "--parent-pid=4"},
                       V{"--apply", "--apply", "--session=" + s, "--parent-pid=4"},
                       V{"--apply", "--session=" + s, "--parent-pid=4", "--extra"}})
    EXPECT_FALSE(parseArguments(bad)) << ::testing::PrintToString(bad);
}

}  // namespace
}  // namespace sorn::updater
