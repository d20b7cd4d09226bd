// Crash and fault safety of the commit and the recovery. Every mutating file operation of a
// commit in turn fails, or ends the process right before it happens (a child process calls
// _exit, so nothing of the commit survives in memory). Whatever happens, the root must end
// as exactly the previous installation or exactly the new one, with no journal, rollback or
// staging folder left, and a commit reports success only when the new release is in place.

#include "engine_crash/crash_scenarios.h"

namespace sorn::engine::crashtest {
namespace {

class CommitCrash : public ScenarioFixture {
 protected:
  void recoverAndCheck(const std::string& root) {
    auto recovered = recoverLauncherTransaction(root);
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_NE(classify(root), Outcome::Neither);
  }
};

TEST_P(CommitCrash, ErrorAtAnyOperationRollsBackOrReportsTheNewRelease) {
  for (int n = 1; n <= int(commitKinds_.size()); ++n) {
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
  for (int n = 1; n <= int(commitKinds_.size()); ++n) {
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
  for (int n : cutPositions(commitKinds_)) {
    SCOPED_TRACE("killed at operation " + std::to_string(n));
    const std::string root = freshRoot();
    ASSERT_EQ(inChild({.exitAt = n}, {"commit", root}), kKilled);
    const int recovered = inChild({}, {"recover", root});
    EXPECT_EQ(recovered, kSucceeded);
    EXPECT_NE(classify(root), Outcome::Neither);
    roots_.clear();
  }
}

// The roll-back step inside a failing commit is itself cut short at every operation.
TEST_P(CommitCrash, KilledDuringTheRollbackOfAFailedCommit) {
  for (int n : cutPositions(commitKinds_)) {
    const auto withRollback = commitKinds({.failAt = n});
    roots_.clear();
    for (int at : cutPositions(withRollback, n)) {
      SCOPED_TRACE("fault at " + std::to_string(n) + ", killed at " + std::to_string(at));
      const std::string root = freshRoot();
      ASSERT_EQ(inChild({.failAt = n, .exitAt = at}, {"commit", root}), kKilled);
      recoverAndCheck(root);
      roots_.clear();
    }
  }
}

// A recovery cut short at every operation, after a commit cut short at every operation, is
// finished by the next recovery: this covers a roll-back interrupted after the records were
// restored and before the journal went.
TEST_P(CommitCrash, RecoveryKilledAtAnyOperationIsFinishedByTheNext) {
  for (int n : cutPositions(commitKinds_)) {
    const std::string crashed = freshRoot();
    ASSERT_EQ(inChild({.exitAt = n}, {"commit", crashed}), kKilled);
    std::vector<FileOp> recovery;
    {
      TempDir probe;
      copyTree(crashed, probe / "SornMMO");
      FaultInjector counter;
      auto recovered = recoverLauncherTransaction(probe / "SornMMO");
      ASSERT_TRUE(recovered) << recovered.error().text();
      recovery = counter.kinds();
    }
    for (int m : cutPositions(recovery)) {
      SCOPED_TRACE("commit killed at " + std::to_string(n) + ", recovery killed at " +
                   std::to_string(m));
      TempDir work;
      const std::string root = work.path() + "/SornMMO";
      copyTree(crashed, root);
      ASSERT_EQ(inChild({.exitAt = m}, {"recover", root}), kKilled);
      recoverAndCheck(root);
    }
    roots_.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, CommitCrash,
                         ::testing::Values(updateScenario(), repairScenario()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sorn::engine::crashtest
