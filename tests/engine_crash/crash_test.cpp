// Crash and fault safety of the commit and the recovery. Every mutating file operation of a
// commit in turn fails, or ends the process right before it happens (a forked child calls
// _exit, so nothing of the commit survives in memory). Whatever happens, the root must end
// as exactly the previous installation or exactly the new one, with no journal, rollback or
// staging folder left, and a commit reports success only when the new release is in place.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "engine/commit.h"
#include "engine/engine_fixture.h"
#include "engine/fileops.h"
#include "engine/recovery.h"
#include "support/temp_dir.h"

namespace sorn::engine {
namespace {

using namespace sorn::engine::testing;
using sorn::testing::TempDir;
using sorn::testing::writeFile;

constexpr const char* kEndpoint = "https://updates.example.test/launcher/v1";
constexpr int kKilled = 86;
constexpr int kSucceeded = 20;
constexpr int kFailed = 21;

// Thousands of commits: on tmpfs their flushes cost nothing, and what a killed process leaves
// behind is the same on any file system.
[[maybe_unused]] const bool kOnTmpfs = [] {
  if (access("/dev/shm", W_OK) == 0)
    setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

// Faults by the position of a mutating operation, counted from 1; 0 is never.
struct FaultPlan {
  int failAt = 0;
  bool failFromThenOn = false;
  int exitAt = 0;
};

class FaultInjector {
 public:
  explicit FaultInjector(FaultPlan plan = {}) : plan_(plan) {}
  int count() const { return count_; }

 private:
  Result<void> before(FileOp op, const std::string&) {
    if (!isMutating(op))
      return {};
    ++count_;
    if (count_ == plan_.exitAt)
      _exit(kKilled);
    if (plan_.failAt != 0 &&
        (count_ == plan_.failAt || (plan_.failFromThenOn && count_ > plan_.failAt)))
      return fail(Error("injected fault at operation " + std::to_string(count_)));
    return {};
  }

  FaultPlan plan_;
  int count_ = 0;
  ScopedFileOpHook hook_{[this](FileOp op, const std::string& path) { return before(op, path); }};
};

class NullSink : public ProgressSink {
 public:
  void beginProgress(std::string_view, std::string_view, int64_t, int64_t, Cancellable) override {}
  void fileComplete(int64_t) override {}
};

// Runs `work` under `plan` in a forked child; gives kKilled, kSucceeded or kFailed.
int inChild(FaultPlan plan, const std::function<Result<void>()>& work) {
  const pid_t pid = fork();
  if (pid == 0) {
    FaultInjector faults(plan);
    const bool ok = work().has_value();
    _exit(ok ? kSucceeded : kFailed);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

void copyTree(const std::string& from, const std::string& to) {
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

struct Scenario {
  std::string name;
  // The installation before the commit, staging folder included, written by plain means.
  std::function<void(const std::string& root)> install;
  launcherManifest target;
  launcherUpdatePlan plan;
};

void PrintTo(const Scenario& s, std::ostream* out) {
  *out << s.name;
}

launcherStateFile stateFor(const launcherManifest& m) {
  launcherStateFile s;
  s.Version = m.Version;
  s.Endpoint = kEndpoint;
  s.ManifestSignature = m.Signature.Value;
  s.ManagedFiles = pathsOf(m.files());
  return s;
}

void writeRecords(const std::string& root, const launcherManifest& installed) {
  json::Writer state(json::Writer::Style::Indented);
  encodeJSON(state, stateFor(installed));
  writeFile(root + "/.launcher/state.json", state.str());
  json::Writer manifest(json::Writer::Style::Indented);
  encodeJSON(manifest, installed);
  writeFile(root + "/.launcher/installed-manifest.json", manifest.str());
}

const launcherManifest kOld = manifestFor("old", "old-signature",
                                          {{"game", "game-binary"},
                                           {"Data/a.sorn", "stable-pack"},
                                           {"Data/b.sorn", "old-pack-b"},
                                           {"Data/obsolete.sorn", "obsolete-pack"}});
const launcherManifest kNew = manifestFor("new", "new-signature",
                                          {{"game", "game-binary"},
                                           {"Data/a.sorn", "stable-pack"},
                                           {"Data/b.sorn", "new-pack-b"},
                                           {"Data/New/c.sorn", "new-pack-c"}},
                                          {{"defaults/kelv.ini", "resolution 1600 900\n"}});

// An update that replaces b, adds c in a new folder, removes the obsolete file and installs
// the default settings file.
Scenario updateScenario() {
  return {"Update",
          [](const std::string& root) {
            writeFile(root + "/game", "game-binary");
            writeFile(root + "/Data/a.sorn", "stable-pack");
            writeFile(root + "/Data/b.sorn", "old-pack-b");
            writeFile(root + "/Data/obsolete.sorn", "obsolete-pack");
            writeRecords(root, kOld);
            writeFile(root + "/.launcher/staging/Data/b.sorn", "new-pack-b");
            writeFile(root + "/.launcher/staging/Data/New/c.sorn", "new-pack-c");
            writeFile(root + "/.launcher/staging/defaults/kelv.ini", "resolution 1600 900\n");
          },
          kNew,
          {{kNew.files()[2], kNew.files()[3]},
           {{kNew.defaults()[0], "kelv.ini"}},
           {"Data/obsolete.sorn"}}};
}

// A repair of the installed release: b is damaged with its size kept, c has gone missing.
// Its signature is recorded before the commit begins.
Scenario repairScenario() {
  return {"Repair",
          [](const std::string& root) {
            writeFile(root + "/game", "game-binary");
            writeFile(root + "/Data/a.sorn", "stable-pack");
            writeFile(root + "/Data/b.sorn", "bad-pack-b");
            writeFile(root + "/kelv.ini", "player's own\n");
            writeRecords(root, kNew);
            writeFile(root + "/.launcher/staging/Data/b.sorn", "new-pack-b");
            writeFile(root + "/.launcher/staging/Data/New/c.sorn", "new-pack-c");
          },
          kNew,
          {{kNew.files()[2], kNew.files()[3]}, {}, {}}};
}

enum class Outcome { Old, New, Neither };

class CommitCrash : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    const auto& s = GetParam();
    s.install(template_.path());
    oldFiles_ = snapshot(template_.path());
    std::erase_if(oldFiles_,
                  [](const auto& kv) { return kv.first.starts_with(".launcher/staging/"); });

    const std::string root = freshRoot();
    FaultInjector counter;
    auto committed = commit(root);
    ASSERT_TRUE(committed) << committed.error().text();
    commitOps_ = counter.count();
    newFiles_ = snapshot(root);
    newFiles_.erase(".launcher/state.json");
    ASSERT_EQ(classify(root), Outcome::New);
  }

  // A copy of the installation before the commit, in a folder of its own.
  std::string freshRoot() {
    roots_.emplace_back(std::make_unique<TempDir>());
    const std::string root = roots_.back()->path() + "/SornMMO";
    copyTree(template_.path(), root);
    return root;
  }

  Result<void> commit(const std::string& root) {
    NullSink sink;
    return commitLauncherFiles(sink, root, kEndpoint, root + "/.launcher/staging",
                               GetParam().target, GetParam().plan);
  }

  Outcome classify(const std::string& root) {
    for (const char* scratch : {"transaction.json", "rollback", "staging"}) {
      if (pathExists(root + "/.launcher/" + scratch)) {
        ADD_FAILURE() << ".launcher/" << scratch << " was left behind";
        return Outcome::Neither;
      }
    }
    auto files = snapshot(root);
    if (files == oldFiles_)
      return Outcome::Old;
    auto state = readInstallState(root);
    files.erase(".launcher/state.json");
    if (files == newFiles_ && state) {
      auto expected = stateFor(GetParam().target);
      expected.UpdatedAt = state->UpdatedAt;
      expected.TransactionID = state->TransactionID;
      if (*state == expected && !state->TransactionID.empty())
        return Outcome::New;
    }
    ADD_FAILURE() << "neither the old nor the new installation:\n"
                  << ::testing::PrintToString(snapshot(root));
    return Outcome::Neither;
  }

  void recoverAndCheck(const std::string& root) {
    auto recovered = recoverLauncherTransaction(root);
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_NE(classify(root), Outcome::Neither);
  }

  TempDir template_;
  std::vector<std::unique_ptr<TempDir>> roots_;
  std::map<std::string, std::string> oldFiles_, newFiles_;
  int commitOps_ = 0;
};

TEST_P(CommitCrash, ErrorAtAnyOperationRollsBackOrReportsTheNewRelease) {
  for (int n = 1; n <= commitOps_; ++n) {
    SCOPED_TRACE("fault at operation " + std::to_string(n));
    const std::string root = freshRoot();
    Result<void> committed;
    {
      FaultInjector faults({.failAt = n});
      committed = commit(root);
    }
    const Outcome outcome = classify(root);
    EXPECT_NE(outcome, Outcome::Neither);
    EXPECT_EQ(committed.has_value(), outcome == Outcome::New)
        << (committed ? "success" : committed.error().text());
    roots_.clear();
  }
}

TEST_P(CommitCrash, EveryOperationFailingFromSomePointOnIsRecoveredLater) {
  for (int n = 1; n <= commitOps_; ++n) {
    SCOPED_TRACE("faults from operation " + std::to_string(n));
    const std::string root = freshRoot();
    Result<void> committed;
    {
      FaultInjector faults({.failAt = n, .failFromThenOn = true});
      committed = commit(root);
    }
    if (committed) {
      EXPECT_EQ(classify(root), Outcome::New);
    } else {
      recoverAndCheck(root);
    }
    roots_.clear();
  }
}

TEST_P(CommitCrash, KilledAtAnyOperationThenRecoveredInAFreshProcess) {
  for (int n = 1; n <= commitOps_; ++n) {
    SCOPED_TRACE("killed at operation " + std::to_string(n));
    const std::string root = freshRoot();
    ASSERT_EQ(inChild({.exitAt = n}, [&] { return commit(root); }), kKilled);
    const int recovered = inChild({}, [&] { return recoverLauncherTransaction(root); });
    EXPECT_EQ(recovered, kSucceeded);
    EXPECT_NE(classify(root), Outcome::Neither);
    roots_.clear();
  }
}

// The roll-back step inside a failing commit is itself cut short at every operation.
TEST_P(CommitCrash, KilledDuringTheRollbackOfAFailedCommit) {
  for (int n = 1; n <= commitOps_; ++n) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE("fault at " + std::to_string(n) + ", killed at " + std::to_string(n + k));
      const std::string root = freshRoot();
      const int ended = inChild({.failAt = n, .exitAt = n + k}, [&] { return commit(root); });
      ASSERT_NE(ended, -1);
      if (ended != kKilled) {
        roots_.clear();
        break;
      }
      recoverAndCheck(root);
      roots_.clear();
    }
  }
}

// A recovery cut short at every operation, after a commit cut short at every operation, is
// finished by the next recovery: this covers a roll-back interrupted after the records were
// restored and before the journal went.
TEST_P(CommitCrash, RecoveryKilledAtAnyOperationIsFinishedByTheNext) {
  for (int n = 1; n <= commitOps_; ++n) {
    const std::string crashed = freshRoot();
    ASSERT_EQ(inChild({.exitAt = n}, [&] { return commit(crashed); }), kKilled);
    for (int m = 1;; ++m) {
      SCOPED_TRACE("commit killed at " + std::to_string(n) + ", recovery killed at " +
                   std::to_string(m));
      TempDir work;
      const std::string root = work.path() + "/SornMMO";
      copyTree(crashed, root);
      const int ended = inChild({.exitAt = m}, [&] { return recoverLauncherTransaction(root); });
      ASSERT_NE(ended, -1);
      if (ended != kKilled) {
        EXPECT_EQ(ended, kSucceeded);
        break;
      }
      recoverAndCheck(root);
    }
    roots_.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, CommitCrash,
                         ::testing::Values(updateScenario(), repairScenario()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sorn::engine
