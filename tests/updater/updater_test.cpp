// The updater with real processes: the whole hand-over from a running stand-in launcher to
// the new one, the roll-back of a launcher that does not come up, the jobs it cannot apply
// (kept, or tried again later, never recorded as a failed launcher), one updater at a time,
// and launcher files that stay busy for a moment.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/file_sharing.h"
#include "platform/files.h"
#include "selfupdate/files.h"
#include "support/programs.h"
#include "updater/updater.h"
#include "world.h"

namespace sorn::updater {
namespace {

using namespace std::chrono_literals;
using sorn::testing::readFile;
using sorn::testing::UpdaterWorld;
using V = std::vector<std::string>;

// Nothing of the exchange is left once an update is over, not even empty folders.
void expectNoRecords(const UpdaterWorld& w) {
  const std::string root = w.gameRoot();
  for (const std::string& path :
       {selfupdate::JobPath(root), selfupdate::AppliedPath(root), selfupdate::RetryPath(root),
        platform::dirName(selfupdate::PreviousPath(root)),
        platform::dirName(selfupdate::CandidatePath(root, "x")),
        platform::dirName(selfupdate::ReadyPath(root, "x"))})
    EXPECT_FALSE(platform::exists(path)) << path;
}

// The update ran: the new launcher is in place and its own check found it current.
void expectUpdated(const UpdaterWorld& w, const std::string& newLauncher) {
  EXPECT_TRUE(readFile(w.launcherPath()) == newLauncher);
  const V log = w.launches();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("new ") && log.back().ends_with(" available verified"))
      << log.back();
  expectNoRecords(w);
}

// The record the updater leaves for an update to be tried again later.
std::optional<selfupdate::FailedUpdate> retryRecord(const UpdaterWorld& w) {
  selfupdate::FailedUpdate retry;
  if (!selfupdate::ReadJSON(selfupdate::RetryPath(w.gameRoot()), retry))
    return std::nullopt;
  return retry;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

std::string updaterWords(const selfupdate::Job& job) {
  return "--parent-pid=" + std::to_string(job.ParentPID);
}

TEST(Updater, RunningLauncherIsReplacedAndTheNewOneComesUp) {
  UpdaterWorld w;
  const std::string oldLauncher = UpdaterWorld::launcher("up", "old");
  const std::string newLauncher = UpdaterWorld::launcher("up", "new");
  w.prepare(oldLauncher, newLauncher);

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
    const auto m = w.prepare(oldLauncher, badLauncher).Manifest;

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

// "Sorn-MMO.exe" gone (the player deleted it): the candidate takes the empty place. One that
// comes up is the launcher from then on; one that does not stays, being all there is, and is
// not recorded as failed (the warning would say a working launcher was kept).
TEST(Updater, AMissingLauncherIsReplacedByTheCandidate) {
  struct Case {
    std::string mode;
    int exitCode;
    std::string lastLaunch;  // after the session
    std::string stderrText;
  };
  for (const Case& c :
       {Case{"up", 0, "available verified", ""},
        Case{"exit", 1, "exited",
             "LauncherUpdater: new launcher exited with code 3 before it was ready\n"
             "LauncherUpdater: no previous launcher to restore\n"}}) {
    SCOPED_TRACE(c.mode);
    UpdaterWorld w;
    const std::string newLauncher = UpdaterWorld::launcher(c.mode, "new");
    auto job = w.prepare("", newLauncher, UpdaterWorld::endedPid());

    auto updater = w.startUpdater({"--apply", "--session=" + job.Session, updaterWords(job)});
    EXPECT_EQ(updater.wait().value_or(-1), c.exitCode);
    ASSERT_TRUE(w.quiet());

    EXPECT_EQ(w.errors(), c.stderrText);
    EXPECT_TRUE(readFile(w.launcherPath()) == newLauncher);
    EXPECT_TRUE(sorn::testing::startable(w.launcherPath()));
    EXPECT_EQ(w.launches(), V{"new " + job.Session + " " + c.lastLaunch});
    EXPECT_FALSE(platform::exists(selfupdate::FailedPath(w.gameRoot())));
    expectNoRecords(w);
  }
}

// Started directly on a staged job, with one line on standard error per problem. The launcher
// in place only reports that it was started. Only a launcher that was started and did not
// confirm is a failed update; a job that cannot be applied is tried again later.
TEST(Updater, JobsThatCannotBeAppliedLeaveTheLauncherInPlace) {
  struct Case {
    std::string name;
    std::function<void(UpdaterWorld&, selfupdate::Job&)> setUp;
    std::string session;  // "" for the job's own
    std::string stderrLine;
    bool jobKept;
    bool retryRecorded;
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
       true},
      {"candidate gone",
       [](UpdaterWorld& w, selfupdate::Job&) {
         ASSERT_TRUE(platform::removeFile(
             selfupdate::CandidatePath(w.gameRoot(), selfupdate::kLauncherFileName)));
       },
       "", "LauncherUpdater: candidate launcher: open ", false, true},
      {"another session", [](UpdaterWorld&, selfupdate::Job&) {},
       "ffffffffffffffffffffffffffffffff",
       "LauncherUpdater: self-update job belongs to another session", true, false},
      {"signed with another key",
       [](UpdaterWorld& w, selfupdate::Job& job) {
         auto other = sorn::testing::makeTestKey("another publisher");
         ASSERT_TRUE(selfupdate::SignManifest(other.secret, job.Manifest));
         ASSERT_TRUE(selfupdate::WriteJSON(selfupdate::JobPath(w.gameRoot()), job));
       },
       "", "LauncherUpdater: self-update manifest signature metadata is invalid", false, true},
      {"no job",
       [](UpdaterWorld& w, selfupdate::Job&) {
         ASSERT_TRUE(platform::removeFile(selfupdate::JobPath(w.gameRoot())));
       },
       "", "LauncherUpdater: self-update job: open ", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterWorld w;
    const std::string oldLauncher = UpdaterWorld::launcher("exit", "old");
    const std::string newLauncher = UpdaterWorld::launcher("up", "new");
    auto job = w.prepare(oldLauncher, newLauncher, UpdaterWorld::endedPid());
    const auto& m = job.Manifest;
    c.setUp(w, job);

    auto updater =
        w.startUpdater({"--apply", "--session=" + (c.session.empty() ? jobSession : c.session),
                        updaterWords(job)});
    EXPECT_EQ(updater.wait().value_or(-1), 1);
    ASSERT_TRUE(w.quiet());

    const std::string err = w.errors();
    EXPECT_TRUE(err.starts_with(c.stderrLine)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(readFile(w.launcherPath()) == oldLauncher);
    EXPECT_EQ(platform::exists(selfupdate::JobPath(w.gameRoot())), c.jobKept);
    EXPECT_FALSE(platform::exists(selfupdate::FailedPath(w.gameRoot())));
    EXPECT_FALSE(platform::exists(selfupdate::PreviousPath(w.gameRoot())));
    auto retry = retryRecord(w);
    ASSERT_EQ(retry.has_value(), c.retryRecorded);
    if (retry) {
      EXPECT_EQ(retry->SHA256, m.Launcher.SHA256);
      EXPECT_EQ(retry->Version, m.Version);
      EXPECT_EQ("LauncherUpdater: " + retry->Error + "\n", err);
    }
    EXPECT_EQ(w.launches(), V{"old - exited"});
  }
}

// A job that could not be applied: the launcher started again goes on without handing over
// (no loop), and the update runs once the wait is over.
TEST(Updater, AnUpdateThatCouldNotBeAppliedIsTriedAgainLater) {
  UpdaterWorld w;
  const std::string oldLauncher = UpdaterWorld::launcher("up", "old");
  const std::string newLauncher = UpdaterWorld::launcher("up", "new");
  auto job = w.prepare(oldLauncher, newLauncher, UpdaterWorld::endedPid());
  ASSERT_TRUE(
      platform::removeFile(selfupdate::CandidatePath(w.gameRoot(), selfupdate::kLauncherFileName)));

  auto updater = w.startUpdater({"--apply", "--session=" + job.Session, updaterWords(job)});
  EXPECT_EQ(updater.wait().value_or(-1), 1);
  ASSERT_TRUE(w.quiet());
  EXPECT_EQ(w.launches(), V{"old - available"});
  EXPECT_TRUE(readFile(w.launcherPath()) == oldLauncher);

  // Started again within the wait: still no update.
  (void)w.startLauncher().wait();
  ASSERT_TRUE(w.quiet());
  EXPECT_EQ(w.launches().back(), "old - available");

  // Half an hour later the update runs.
  auto retry = retryRecord(w);
  ASSERT_TRUE(retry);
  retry->FailedAt -= std::chrono::minutes(31);
  ASSERT_TRUE(selfupdate::WriteJSON(selfupdate::RetryPath(w.gameRoot()), *retry));
  (void)w.startLauncher().wait();
  ASSERT_TRUE(w.quiet());
  expectUpdated(w, newLauncher);
}

// The launcher that handed over still runs after the wait: nothing is touched and nothing is
// started; the job stays, and the next start of the launcher applies it.
TEST(Updater, ParentThatDoesNotEndLeavesTheJobForLater) {
  UpdaterWorld w;
  w.parentTimeoutMs = 1000;
  const std::string oldLauncher = UpdaterWorld::launcher("up", "old");
  const std::string newLauncher = UpdaterWorld::launcher("up", "new");
  auto parent = platform::spawn(sorn::testing::sleeperProgram());
  ASSERT_TRUE(parent);
  auto job = w.prepare(oldLauncher, newLauncher, parent->pid());

  auto updater = w.startUpdater({"--apply", "--session=" + job.Session, updaterWords(job)});
  EXPECT_EQ(updater.wait().value_or(-1), 1);
  EXPECT_EQ(w.errors(), "LauncherUpdater: launcher process " + std::to_string(parent->pid()) +
                            " did not end within 1 s\n");
  (void)parent->kill();
  (void)parent->wait();
  EXPECT_TRUE(readFile(w.launcherPath()) == oldLauncher);
  EXPECT_TRUE(w.launches().empty());
  EXPECT_TRUE(platform::exists(selfupdate::JobPath(w.gameRoot())));
  EXPECT_FALSE(platform::exists(selfupdate::FailedPath(w.gameRoot())));
  EXPECT_FALSE(retryRecord(w));

  // The next start hands over as usual, and its updater waits the usual time for the
  // launcher to end: ending takes a slow machine more than a second.
  w.parentTimeoutMs = UpdaterWorld::kParentTimeoutMs;
  (void)w.startLauncher().wait();
  ASSERT_TRUE(w.quiet());
  expectUpdated(w, newLauncher);
}

// One updater per game folder: one started while the lock is held touches nothing; once it
// holds the lock it reads the job again, and waits for the launcher that resumed it meanwhile.
TEST(Updater, OneUpdaterAtATimeAndTheJobReadAgain) {
  UpdaterWorld w;
  const std::string oldLauncher = UpdaterWorld::launcher("up", "old");
  const std::string newLauncher = UpdaterWorld::launcher("up", "new");
  auto job = w.prepare(oldLauncher, newLauncher, UpdaterWorld::endedPid());
  const std::string ops = w.dir / "ops";

  auto held = platform::FileLock::acquire(selfupdate::LockPath(w.gameRoot()), 0ms);
  ASSERT_TRUE(held) << held.error().text();
  auto updater = w.startUpdater(
      {"--apply", "--session=" + job.Session, updaterWords(job), "--test-op-log=" + ops});
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(platform::exists(ops)) << readFile(ops);
  EXPECT_TRUE(readFile(w.launcherPath()) == oldLauncher);

  // Meanwhile a launcher resumed the job, and runs.
  auto resumed = platform::spawn(sorn::testing::sleeperProgram());
  ASSERT_TRUE(resumed);
  job.ParentPID = resumed->pid();
  ASSERT_TRUE(selfupdate::WriteJSON(selfupdate::JobPath(w.gameRoot()), job));
  *held = platform::FileLock();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(readFile(w.launcherPath()) == oldLauncher);
  EXPECT_TRUE(w.launches().empty());

  (void)resumed->kill();
  (void)resumed->wait();
  EXPECT_EQ(updater.wait().value_or(-1), 0) << w.errors();
  ASSERT_TRUE(w.quiet());
  EXPECT_TRUE(readFile(w.launcherPath()) == newLauncher);
  expectNoRecords(w);

  // Another updater that cannot get the lock in time ends without touching anything.
  w.lockTimeoutMs = 300;
  auto again = platform::FileLock::acquire(selfupdate::LockPath(w.gameRoot()), 0ms);
  ASSERT_TRUE(again);
  (void)platform::removeFile(w.stderrFile());
  auto late = w.startUpdater({"--apply", "--session=" + job.Session, updaterWords(job)});
  EXPECT_EQ(late.wait().value_or(-1), 1);
  EXPECT_EQ(w.errors(), "LauncherUpdater: self-update lock: lock " +
                            selfupdate::LockPath(w.gameRoot()) + ": another process holds it\n");
  EXPECT_EQ(w.launches().size(), 1u);
}

// Two updaters started on one job (two launcher starts that both found it): the second waits
// for the first and finds nothing left to do; a new launcher that does not come up is taken
// back, and the previous one is the one restored.
TEST(Updater, TwoUpdatersOnOneJobRestoreThePreviousLauncher) {
  UpdaterWorld w;
  const std::string oldLauncher = UpdaterWorld::launcher("up", "old");
  const std::string newLauncher = UpdaterWorld::launcher("exit", "new");
  auto job = w.prepare(oldLauncher, newLauncher, UpdaterWorld::endedPid());
  const auto& m = job.Manifest;

  const std::vector<std::string> words = {"--apply", "--session=" + job.Session, updaterWords(job)};
  auto first = w.startUpdater(words);
  auto second = w.startUpdater(words);
  (void)first.wait();
  (void)second.wait();
  ASSERT_TRUE(w.quiet());

  EXPECT_TRUE(readFile(w.launcherPath()) == oldLauncher);
  const V log = w.launches();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("new "); }),
            1)
      << ::testing::PrintToString(log);
  EXPECT_EQ(log.back(), "old - available warned");
  selfupdate::FailedUpdate failed;
  ASSERT_TRUE(selfupdate::ReadJSON(selfupdate::FailedPath(w.gameRoot()), failed));
  EXPECT_EQ(failed.SHA256, m.Launcher.SHA256);
  expectNoRecords(w);
}

// Windows keeps a program's file locked for a moment after its process ended: the move of the
// candidate over the launcher, and of the previous launcher back, are tried again for a while.
TEST(Updater, ABusyLauncherFileIsTriedAgainForAWhile) {
  struct Case {
    std::string name;
    std::string newMode;
    std::string busy;  // --test-busy=
    std::string result;
  };
  for (const Case& c : {
           Case{"replace busy for a moment", "up", "/candidate/Sorn-MMO.exe@600", "new"},
           Case{"restore busy for a moment", "exit", "/previous/Sorn-MMO.exe@600", "old failed"},
           Case{"replace busy beyond patience", "up", "/candidate/Sorn-MMO.exe@0", "old retry"},
       }) {
    SCOPED_TRACE(c.name);
    UpdaterWorld w;
    w.busyPatienceMs = 2000;
    const std::string oldLauncher = UpdaterWorld::launcher("exit", "old");
    const std::string newLauncher = UpdaterWorld::launcher(c.newMode, "new");
    auto job = w.prepare(oldLauncher, newLauncher, UpdaterWorld::endedPid());
    const std::string ops = w.dir / "ops";

    auto updater = w.startUpdater({"--apply", "--session=" + job.Session, updaterWords(job),
                                   "--test-busy=" + c.busy, "--test-op-log=" + ops});
    (void)updater.wait();
    ASSERT_TRUE(w.quiet());

    const std::string suffix = c.busy.substr(0, c.busy.find('@'));
    const V opLines = lines(readFile(ops));
    EXPECT_GT(std::count_if(opLines.begin(), opLines.end(),
                            [&](const std::string& l) {
                              return l.starts_with("replace ") && l.ends_with(suffix);
                            }),
              2);
    EXPECT_TRUE(readFile(w.launcherPath()) == (c.result == "new" ? newLauncher : oldLauncher));
    EXPECT_EQ(platform::exists(selfupdate::FailedPath(w.gameRoot())), c.result == "old failed");
    EXPECT_EQ(retryRecord(w).has_value(), c.result == "old retry");
    if (c.result == "old retry") {
      EXPECT_TRUE(w.errors().starts_with("LauncherUpdater: replace launcher: ")) << w.errors();
    }
    EXPECT_FALSE(platform::exists(selfupdate::AppliedPath(w.gameRoot())));
    EXPECT_FALSE(platform::exists(selfupdate::PreviousPath(w.gameRoot())));
  }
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
  EXPECT_EQ(w.errors(),
            "LauncherUpdater: usage: LauncherUpdater.exe --apply --session=<32 hex digits> "
            "--parent-pid=<process id>\n");
  ASSERT_TRUE(platform::removeFile(w.stderrFile()));

  auto refused = w.startUpdater({"--apply", "--session=" + job.Session, updaterWords(job)});
  EXPECT_EQ(refused.wait().value_or(-1), 1);
  EXPECT_EQ(w.errors(), "LauncherUpdater: self-update manifest signature metadata is invalid\n");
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
