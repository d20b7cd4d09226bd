/*
 * Tests recovery of a launcher commit that was cut short in a game folder. RollbackFixture lays
 * out a root as such a commit would leave it: new files already in place, the originals and both
 * records (state and installed manifest) backed up under .launcher/rollback, and a journal at
 * .launcher/transaction.json that names the target signature and the entries. Each test then calls
 * recoverLauncherTransaction and checks one of three results: the root went back to the old
 * installation, it went forward to the new one, or it was left untouched with an error. SetUp
 * empties the temporary root first, so a test can call it again to start over.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine_fixture.h"
#include "engine/fileops.h"
#include "engine/journal.h"
#include "engine/recovery.h"
#include "support/temp_dir.h"

namespace sorn::engine {
namespace {

using namespace sorn::engine::testing;
using sorn::testing::readFile;
using sorn::testing::TempDir;
using sorn::testing::writeFile;

// Only the version and the signature vary between tests; the endpoint is fixed.
launcherStateFile stateWith(const std::string& version, const std::string& signature) {
  launcherStateFile s;
  s.Version = version;
  s.Endpoint = "https://updates.example.test/launcher/v1";
  s.ManifestSignature = signature;
  return s;
}

// A manifest that carries only its signature, which is enough for recovery to compare it with the
// journal's target.
launcherManifest manifestWith(const std::string& signature) {
  launcherManifest m;
  m.Signature.Value = signature;
  return m;
}

// A commit from "old-signature" to "new-signature" cut short after it replaced one file,
// added one and removed one.
class RollbackFixture : public ::testing::Test {
 public:
  // The root is emptied first because several tests call SetUp again on the same TempDir. Without
  // this, files from the previous round, such as Data/added.sorn, would survive into the next one.
  void SetUp() override {
    for (const auto& entry : std::filesystem::directory_iterator(root_.path()))
      std::filesystem::remove_all(entry.path());
    const std::string metadata = root_ / ".launcher/rollback/metadata";
    // The records are written with the old signature and then copied into rollback/metadata before
    // any game file changes, as a commit's backup would be.
    writeState(root_.path(), stateWith("old", "old-signature"));
    writeInstalledManifest(root_.path(), manifestWith("old-signature"));
    std::filesystem::create_directories(metadata);
    std::filesystem::copy_file(root_ / ".launcher/state.json", metadata + "/state.json");
    std::filesystem::copy_file(root_ / ".launcher/installed-manifest.json",
                               metadata + "/installed-manifest.json");
    // The exact bytes of the old records are kept, so expectRolledBack can compare them byte for
    // byte.
    oldState_ = readFile(root_ / ".launcher/state.json");
    oldManifest_ = readFile(root_ / ".launcher/installed-manifest.json");

    // In the root, replaced.sorn and added.sorn hold the new content and removed.sorn is absent.
    // rollback/files holds the originals of replaced.sorn and removed.sorn only.
    writeFile(root_ / "Data/replaced.sorn", "new-replaced");
    writeFile(root_ / "Data/added.sorn", "new-added");
    writeFile(root_ / ".launcher/rollback/files/Data/replaced.sorn", "old-replaced");
    writeFile(root_ / ".launcher/rollback/files/Data/removed.sorn", "old-removed");
    // The target is new-signature while the records still say old-signature, so recovery treats
    // the commit as unfinished.
    journal_.TargetManifestSignature = "new-signature";
    journal_.PreviousStateExisted = true;
    journal_.PreviousManifestExisted = true;
    // The last field is true for the two entries that have a backup. The added file is false: it
    // has no backup, and expectRolledBack expects it to be deleted.
    journal_.Entries = {{"Data/replaced.sorn", "Data/replaced.sorn", "replace", true},
                        {"Data/added.sorn", "Data/added.sorn", "replace", false},
                        {"Data/removed.sorn", "", "remove", true}};
    writeJournal();
  }
  // ASSERT_TRUE inside a void helper ends only this helper on failure, not the calling test.
  void writeJournal() {
    ASSERT_TRUE(writeJSONFile(root_ / ".launcher/transaction.json", journal_));
  }
  // The old installation means: originals back in place, the added file gone, both records
  // identical to the bytes saved in SetUp, and no scratch left.
  void expectRolledBack() {
    EXPECT_EQ(readFile(root_ / "Data/replaced.sorn"), "old-replaced");
    EXPECT_EQ(readFile(root_ / "Data/removed.sorn"), "old-removed");
    EXPECT_FALSE(pathExists(root_ / "Data/added.sorn"));
    EXPECT_EQ(readFile(root_ / ".launcher/state.json"), oldState_);
    EXPECT_EQ(readFile(root_ / ".launcher/installed-manifest.json"), oldManifest_);
    expectClean();
  }
  void expectClean() {
    EXPECT_FALSE(launcherTransactionPending(root_.path()));
    EXPECT_FALSE(pathExists(root_ / ".launcher/rollback"));
    EXPECT_FALSE(pathExists(root_ / ".launcher/staging"));
  }

  TempDir root_;
  launcherTransaction journal_;
  std::string oldState_, oldManifest_;
};

TEST_F(RollbackFixture, PutsEveryOriginalAndBothRecordsBack) {
  ASSERT_TRUE(launcherTransactionPending(root_.path()));
  auto done = recoverLauncherTransaction(root_.path());
  ASSERT_TRUE(done) << done.error().text();
  expectRolledBack();
}

// Records rewritten to the target signature make the commit count as finished. Recovery then keeps
// every new file and only clears the journal and the rollback folder.
TEST_F(RollbackFixture, RecordedTargetRollsForward) {
  writeState(root_.path(), stateWith("new", "new-signature"));
  writeInstalledManifest(root_.path(), manifestWith("new-signature"));
  ASSERT_TRUE(recoverLauncherTransaction(root_.path()));
  EXPECT_EQ(readFile(root_ / "Data/replaced.sorn"), "new-replaced");
  EXPECT_EQ(readFile(root_ / "Data/added.sorn"), "new-added");
  EXPECT_FALSE(pathExists(root_ / "Data/removed.sorn"));
  EXPECT_EQ(readInstallState(root_.path())->Version, "new");
  expectClean();
}

// A repair: the target signature was recorded before the commit began. Only a state that
// carries the commit's identity counts as finished.
TEST_F(RollbackFixture, RecordedSignatureWithoutTheCommitsIdentityRollsBack) {
  // The target now equals the recorded old-signature, so a check by signature alone calls the
  // commit finished. Once a TransactionID is set, the state must also carry that ID.
  journal_.TargetManifestSignature = "old-signature";
  journal_.TransactionID = "0123456789abcdef0123456789abcdef";
  writeJournal();
  ASSERT_TRUE(launcherTransactionCommitted(root_.path(), "old-signature"));
  EXPECT_FALSE(launcherTransactionCommitted(root_.path(), journal_));
  ASSERT_TRUE(recoverLauncherTransaction(root_.path()));
  expectRolledBack();

  // The same journal once the state write happened: finished.
  SetUp();
  journal_.TargetManifestSignature = "old-signature";
  journal_.TransactionID = "0123456789abcdef0123456789abcdef";
  writeJournal();
  auto state = stateWith("old", "old-signature");
  // The state record carrying the journal's TransactionID is the only difference from the first
  // half, and it turns the result into a roll-forward.
  state.TransactionID = journal_.TransactionID;
  writeState(root_.path(), state);
  ASSERT_TRUE(recoverLauncherTransaction(root_.path()));
  EXPECT_EQ(readFile(root_ / "Data/replaced.sorn"), "new-replaced");
  expectClean();
}

// Each case damages the journal in its own way. Recovery must fail with an error starting with the
// case's text and leave the snapshot of the root unchanged.
TEST_F(RollbackFixture, InvalidJournalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(RollbackFixture&)> corrupt;
    const char* error;
  };
  const Case cases[] = {
      {"schema 2", [](RollbackFixture& t) { t.journal_.Schema = 2, t.writeJournal(); },
       "launcher recovery journal is invalid"},
      {"no target signature",
       [](RollbackFixture& t) { t.journal_.TargetManifestSignature.clear(), t.writeJournal(); },
       "launcher recovery journal is invalid"},
      {"not JSON",
       [](RollbackFixture& t) { writeFile(t.root_ / ".launcher/transaction.json", "{"); },
       "read launcher recovery journal: "},
      // Without a schema the journal would pass for schema 1 and roll back by its entries.
      {"no schema",
       [](RollbackFixture& t) {
         writeFile(t.root_ / ".launcher/transaction.json",
                   R"({"targetManifestSignature":"new-signature","entries":null})");
       },
       "launcher recovery journal is invalid"},
      {"null schema",
       [](RollbackFixture& t) {
         writeFile(t.root_ / ".launcher/transaction.json",
                   R"({"schema":null,"targetManifestSignature":"new-signature","entries":null})");
       },
       "launcher recovery journal is invalid"},
  };
  // SetUp restores the valid journal_ before each case, so each case damages only its own part.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.corrupt(*this);
    // Taken before recovery, so any file that recovery touches shows up as a difference.
    auto before = snapshot(root_.path());
    auto done = recoverLauncherTransaction(root_.path());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().text().starts_with(c.error)) << done.error().text();
    EXPECT_EQ(snapshot(root_.path()), before);
  }
}

// The bad entry is inserted second, before added and removed. The checks show recovery works from
// the last entry backward: removed.sorn is restored and added.sorn deleted, then recovery stops at
// the bad entry, so replaced.sorn keeps its new content and the journal stays pending.
TEST_F(RollbackFixture, InvalidEntryStopsAfterTheEntriesBehindIt) {
  journal_.Entries.insert(journal_.Entries.begin() + 1, {"../escape.sorn", "x", "replace", false});
  writeJournal();
  auto done = recoverLauncherTransaction(root_.path());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "launcher recovery journal contains an invalid entry: ../escape.sorn");
  EXPECT_EQ(readFile(root_ / "Data/removed.sorn"), "old-removed");
  EXPECT_FALSE(pathExists(root_ / "Data/added.sorn"));
  EXPECT_EQ(readFile(root_ / "Data/replaced.sorn"), "new-replaced");
  EXPECT_TRUE(launcherTransactionPending(root_.path()));
}

// With PreviousStateExisted false, rollback deletes the half-written state instead of restoring
// it, even though a backup sits in metadata. The manifest is still restored.
TEST_F(RollbackFixture, StateThatDidNotExistBeforeIsRemoved) {
  journal_.PreviousStateExisted = false;
  writeJournal();
  writeState(root_.path(), stateWith("new", "half-written"));
  ASSERT_TRUE(recoverLauncherTransaction(root_.path()));
  EXPECT_FALSE(pathExists(root_ / ".launcher/state.json"));
  EXPECT_EQ(readFile(root_ / ".launcher/installed-manifest.json"), oldManifest_);
}

// The journal says the state existed, but its backup is gone. Recovery refuses and keeps the
// journal rather than roll back with no record to restore.
TEST_F(RollbackFixture, MissingBackupOfAnExistingRecordIsRefused) {
  std::filesystem::remove(root_ / ".launcher/rollback/metadata/state.json");
  auto done = recoverLauncherTransaction(root_.path());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "launcher metadata backup is missing: state.json");
  EXPECT_TRUE(launcherTransactionPending(root_.path()));
}

// Each interruption of a recovery leaves a root that the next recovery finishes: after the
// originals went back, after the records were restored, and in the clean-up.
TEST_F(RollbackFixture, RepeatedRecoveryAfterAnInterruptionEndsWithThePreviousInstallation) {
  // A first, unhooked pass counts the mutating file operations of a complete recovery. That count
  // bounds the places where the later rounds cut.
  int mutating = 0;
  {
    ScopedFileOpHook count([&](FileOp op, const std::string&) -> Result<void> {
      mutating += isMutating(op);
      return {};
    });
    ASSERT_TRUE(recoverLauncherTransaction(root_.path()));
  }
  // Round n fails the n-th mutating operation and every one after it, so the first recovery stops
  // there. A second recovery without the hook must then finish the rollback. With 12 operations
  // there are 12 rounds, each cutting one step later.
  for (int n = 1; n <= mutating; ++n) {
    SCOPED_TRACE(n);
    SetUp();
    int seen = 0;
    {
      ScopedFileOpHook failAt([&](FileOp op, const std::string&) -> Result<void> {
        // The >= makes every operation after the n-th fail too, as when power is lost, not just
        // the n-th.
        if (isMutating(op) && ++seen >= n)
          return fail(Error("power cut"));
        return {};
      });
      EXPECT_FALSE(recoverLauncherTransaction(root_.path()));
    }
    auto done = recoverLauncherTransaction(root_.path());
    ASSERT_TRUE(done) << done.error().text();
    expectRolledBack();
  }
}

// Cleanup runs completely, then the journal and one rollback file are written back. Recovery must
// see that the records match the target and clean up again, without restoring the old
// replaced.sorn.
TEST_F(RollbackFixture, InterruptedRollForwardCleanUpIsRepeated) {
  writeState(root_.path(), stateWith("new", "new-signature"));
  writeInstalledManifest(root_.path(), manifestWith("new-signature"));
  ASSERT_TRUE(cleanupLauncherTransaction(root_.path()));
  // As if the clean-up had stopped before the journal went: journal and rollback left.
  writeJournal();
  writeFile(root_ / ".launcher/rollback/files/Data/replaced.sorn", "old-replaced");
  ASSERT_TRUE(recoverLauncherTransaction(root_.path()));
  EXPECT_EQ(readFile(root_ / "Data/replaced.sorn"), "new-replaced");
  expectClean();
}

// With no journal, recovery leaves the installed files and records exactly as they were. In the
// second half, leftover staging, rollback metadata and a half-written .launcher-new temporary are
// removed, which brings the root back to the first snapshot.
TEST(Recovery, WithoutAJournalOnlyLeftoverScratchGoes) {
  TempDir root;
  writeFile(root / "game", "binary");
  writeState(root.path(), stateWith("v", "sig"));
  auto before = snapshot(root.path());
  ASSERT_TRUE(recoverLauncherTransaction(root.path()));
  EXPECT_EQ(snapshot(root.path()), before);

  writeFile(root / ".launcher/staging/Data/x.sorn", "partial");
  writeFile(root / ".launcher/rollback/metadata/state.json", "{}");
  writeFile(root / ".launcher/state.json.launcher-new", "{\"version\":");
  ASSERT_TRUE(recoverLauncherTransaction(root.path()));
  EXPECT_EQ(snapshot(root.path()), before);
  EXPECT_FALSE(pathExists(root / ".launcher/staging"));
  EXPECT_FALSE(pathExists(root / ".launcher/rollback"));
}

// A directory at the journal's path does not count as a pending transaction.
TEST(Recovery, PendingNeedsARegularJournalFile) {
  TempDir root;
  EXPECT_FALSE(launcherTransactionPending(root.path()));
  std::filesystem::create_directories(root / ".launcher/transaction.json");
  EXPECT_FALSE(launcherTransactionPending(root.path()));
}

}  // namespace
}  // namespace sorn::engine
