// Power-loss safety of the commit and the recovery. A killed process leaves behind everything
// it handed to the kernel; a power cut also loses what the kernel had not written yet. Every
// mutating file operation and every flush of a commit is recorded through the file-operation
// seam and followed by a model of the file system (disk_model.h), which gives every state the
// disk may hold after a cut at each point between two operations. Each distinct state is written
// out and recovered in a fresh process; the root must then hold exactly the previous
// installation or exactly the new one (every file compared by content), with no journal,
// rollback or staging folder left. A cut after the commit reported success must give the new
// installation, a cut after it reported a failure the previous one. The recovery of each state
// is then itself cut at every point, and one more recovery must end where an uncut one does.
//
// What a cut may lose (the model; harsher than the file systems we run on, so that the states
// it gives include the worst):
// - File data written since the file's last flush (of the file, or of the whole file system)
//   reads back empty, or zero-filled at its size; both are tried. A record write flushes the
//   file before its rename; copies and the staged downloads are not flushed.
// - A create, rename or remove in a folder not flushed since (the folder, or the whole file
//   system) may be undone, independently for each folder: every subset of such folders is
//   tried, each folder of the subset losing all its changes since its last flush. A rename
//   between two folders is undone as a whole when either folder that was not flushed since it
//   is undone (journalling file systems, ext4 and NTFS alike, log it as one change; were it
//   not so, no file moved between folders could survive a cut right after its move), so a file
//   may come back in its old place but is never lost by a move. A folder whose own creation is
//   undone takes everything in it along.
// - Everything not below the staging folder was on disk before the commit began; the staging
//   folder and what is in it were written by the download without flushes. For a fresh install
//   the game folder itself is that new.
// - After the cut, what the disk holds is all on disk when the recovery starts; a second cut
//   during that recovery is modelled the same way, and a third one is not.
// - Only the commit's and the recovery's own operations are modelled: nothing else writes to
//   the game folder meanwhile, and the hardware keeps what a flush reported written.
// Nothing is drawn at random: every state is worked out, each distinct one recovered once.

#include <iostream>
#include <set>

#include "base/crypto.h"

#include "engine_crash/crash_scenarios.h"
#include "engine_crash/disk_model.h"

namespace sorn::engine::crashtest {
namespace {

// A disk state by content: every path with its kind and the digest of its bytes.
std::string keyOf(const Tree& tree) {
  std::string text;
  for (const auto& [path, content] : tree)
    text += path + (content ? "\n" + crypto::sha256Hex(*content) : "/") + "\n";
  return crypto::sha256Hex(text);
}

class PowerLoss : public ScenarioFixture {
 protected:
  void TearDown() override {
    std::cout << "[ power-loss ] " << GetParam().name << ": " << cutPoints_ << " cut points, "
              << outcomes_.size() << " distinct disk states recovered\n";
  }

  // What the download left unflushed before the commit.
  std::function<bool(const std::string&)> unflushedBeforeCommit() const {
    const std::string fresh = GetParam().freshRoot ? "SornMMO" : "SornMMO/.launcher/staging";
    return
        [fresh](const std::string& path) { return path == fresh || path.starts_with(fresh + "/"); };
  }

  // A state a cut may leave, and the installation its recovery must end in (Neither: either).
  struct Check {
    Tree tree;
    Outcome expected = Outcome::Neither;
    std::string where;
  };

  // "recover-all": recovers the roots "<i>/SornMMO" below the work's folder, i from 0 to the
  // count in its detail, and writes "results" there, a "1" or "0" for each.
  Result<void> runWork(const ChildWork& work) override {
    if (work.kind != "recover-all")
      return ScenarioFixture::runWork(work);
    std::string results;
    for (int i = 0; i < std::stoi(work.detail); ++i)
      results +=
          recoverLauncherTransaction(work.path + "/" + std::to_string(i) + "/SornMMO") ? '1' : '0';
    sorn::testing::writeFile(work.path + "/results", results);
    return {};
  }

  // Recovers every state not recovered before in one fresh process, each in a folder of its
  // own, and checks where each ends. Stops at the first failure.
  void recoverAndCheck(const std::vector<Check>& checks) {
    std::map<std::string, const Check*> batch;
    for (const auto& check : checks) {
      const std::string key = keyOf(check.tree);
      if (!outcomes_.contains(key))
        batch.emplace(key, &check);
    }
    TempDir dir;
    std::vector<const Check*> order;
    for (const auto& [key, check] : batch) {
      writeTree(dir / std::to_string(order.size()), check->tree);
      order.push_back(check);
    }
    ASSERT_EQ(inChild({}, {"recover-all", dir.path(), std::to_string(order.size())}), kSucceeded)
        << "the recovering process ended early";
    const std::string succeeded = sorn::testing::readFile(dir / "results");
    ASSERT_EQ(succeeded.size(), order.size());

    for (size_t i = 0; i < order.size(); ++i) {
      const std::string root = dir / (std::to_string(i) + "/SornMMO");
      Outcome outcome = Outcome::Neither;
      if (succeeded[i] != '1') {
        TempDir again;
        writeTree(again.path(), order[i]->tree);
        auto recovered = recoverLauncherTransaction(again / "SornMMO");
        ADD_FAILURE() << "the recovery failed: "
                      << (recovered ? "only in a fresh process" : recovered.error().text());
      } else {
        outcome = classify(root, false);
        if (outcome == Outcome::Neither)
          ADD_FAILURE() << "recovered to neither installation:\n"
                        << ::testing::PrintToString(scanTree(dir / std::to_string(i)));
      }
      outcomes_.emplace(keyOf(order[i]->tree), outcome);
      if (HasFailure())
        return fail(*order[i]);
    }
    for (const auto& check : checks) {
      if (check.expected != Outcome::Neither && outcomes_.at(keyOf(check.tree)) != check.expected) {
        ADD_FAILURE() << "recovered to the "
                      << (check.expected == Outcome::New ? "previous" : "new")
                      << " installation where only the other will do";
        return fail(check);
      }
    }
  }

  void fail(const Check& check) {
    ADD_FAILURE() << "cut " << check.where << ":\n" << ::testing::PrintToString(check.tree);
  }

  // Every cut `model` gives is recovered; after the last operation, the installation must be
  // `last`. With `cutTheRecoveries`, the recovery of each state is then itself cut at every
  // point, and what it leaves must recover to where the uncut recovery ended.
  void recoverEveryCut(const DiskModel& model, Outcome last, bool cutTheRecoveries) {
    std::vector<Check> checks;
    cutPoints_ += model.cutPoints();
    for (size_t point = 0; point < model.cutPoints(); ++point) {
      for (auto& cut : model.statesAt(point)) {
        checks.push_back({std::move(cut.tree),
                          point + 1 == model.cutPoints() ? last : Outcome::Neither,
                          model.describe(point) + ", " + cut.undone});
      }
    }
    recoverAndCheck(checks);
    if (HasFailure() || !cutTheRecoveries)
      return;

    std::vector<Check> cutRecoveries;
    std::map<std::string, Outcome> queued;
    for (const auto& check : checks) {
      if (!recoveriesCut_.insert(keyOf(check.tree)).second)
        continue;
      const Outcome outcome = outcomes_.at(keyOf(check.tree));
      TempDir top;
      writeTree(top.path(), check.tree);
      DiskModel recovery(top.path(), [](const std::string&) { return false; });
      {
        ScopedFileOpObserver follow([&](const FileOpDone& done) { recovery.apply(done); });
        (void)recoverLauncherTransaction(top / "SornMMO");
      }
      ASSERT_EQ(recovery.current(), scanTree(top.path())) << "an operation went around the seam";
      cutPoints_ += recovery.cutPoints();
      for (size_t point = 0; point < recovery.cutPoints(); ++point) {
        for (auto& cut : recovery.statesAt(point)) {
          const auto [at, added] = queued.emplace(keyOf(cut.tree), outcome);
          if (at->second != outcome) {
            ADD_FAILURE() << "one state, two installations after its recovery";
            return fail({cut.tree, outcome, "in a recovery " + recovery.describe(point)});
          }
          if (added)
            cutRecoveries.push_back({std::move(cut.tree), outcome,
                                     check.where + ", then in its recovery " +
                                         recovery.describe(point) + ", " + cut.undone});
        }
      }
    }
    recoverAndCheck(cutRecoveries);
  }

  std::map<std::string, Outcome> outcomes_;  // by keyOf
  std::set<std::string> recoveriesCut_;
  size_t cutPoints_ = 0;
};

TEST_P(PowerLoss, CutAnywhereInACommitOrInTheRecoveryAfterIt) {
  const std::string root = freshRoot();
  const std::string top = root.substr(0, root.rfind('/'));
  DiskModel model(top, unflushedBeforeCommit());
  Result<void> committed;
  {
    ScopedFileOpObserver follow([&](const FileOpDone& done) { model.apply(done); });
    committed = commit(root);
  }
  ASSERT_TRUE(committed) << committed.error().text();
  ASSERT_EQ(model.current(), scanTree(top)) << "an operation went around the seam";
  recoverEveryCut(model, Outcome::New, true);
}

// A failure at each operation in turn, and a cut anywhere in the commit's own roll-back.
TEST_P(PowerLoss, CutAnywhereInTheRollBackOfAFailedCommit) {
  for (int n : cutPositions(commitKinds_)) {
    if (HasFailure())
      break;
    SCOPED_TRACE("fault at operation " + std::to_string(n));
    const std::string root = freshRoot();
    const std::string top = root.substr(0, root.rfind('/'));
    DiskModel model(top, unflushedBeforeCommit());
    Result<void> committed;
    {
      FaultInjector faults({.failAt = n});
      ScopedFileOpObserver follow([&](const FileOpDone& done) { model.apply(done); });
      committed = commit(root);
    }
    ASSERT_EQ(model.current(), scanTree(top)) << "an operation went around the seam";
    ASSERT_TRUE(committed ||
                committed.error().text().find("; rollback failed: ") == std::string::npos)
        << committed.error().text();
    recoverEveryCut(model, committed ? Outcome::New : Outcome::Old, false);
    roots_.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, PowerLoss,
                         ::testing::Values(updateScenario(), repairScenario(),
                                           freshInstallScenario(), metadataOnlyScenario()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sorn::engine::crashtest
