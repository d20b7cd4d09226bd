#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/commit.h"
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

constexpr const char* kEndpoint = "https://updates.example.test/launcher/v1";

// `path` with "/" for every separator: the hooks see native paths ("\\" on Windows).
std::string slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

bool endsWith(const std::string& path, std::string_view suffix) {
  return slashed(path).ends_with(suffix);
}

std::map<std::string, std::string> withoutStaging(std::map<std::string, std::string> files) {
  std::erase_if(files, [](const auto& kv) { return kv.first.starts_with(".launcher/staging/"); });
  return files;
}

// An installed release (a, b, obsolete) updated to one that keeps a, replaces b, adds c and
// brings a default settings file.
struct UpdateRoot {
  UpdateRoot() {
    writeFile(root_ / "Data/a.sorn", "stable-pack");
    writeFile(root_ / "Data/b.sorn", "old-pack-b");
    writeFile(root_ / "Data/obsolete.sorn", "obsolete-pack");
    launcherStateFile state;
    state.Version = "old";
    state.Endpoint = kEndpoint;
    state.ManifestSignature = "old-signature";
    state.ManagedFiles = pathsOf(old_.files());
    writeState(root_.path(), state);
    writeInstalledManifest(root_.path(), old_);
    stageNewFiles();
  }
  void stageNewFiles() {
    writeFile(staging_ + "/Data/b.sorn", "new-pack-b");
    writeFile(staging_ + "/Data/New/c.sorn", "new-pack-c");
    writeFile(staging_ + "/defaults/kelv.ini", "resolution 1600 900\n");
  }
  launcherUpdatePlan plan() const {
    return {{target_.files()[1], target_.files()[2]},
            {{target_.defaults()[0], "kelv.ini"}},
            {"Data/obsolete.sorn"}};
  }
  void expectNoScratch() {
    EXPECT_FALSE(pathExists(root_ / ".launcher/transaction.json"));
    EXPECT_FALSE(pathExists(root_ / ".launcher/rollback"));
    EXPECT_FALSE(pathExists(root_ / ".launcher/staging"));
  }
  void expectStateOf(const launcherManifest& m) {
    auto state = readInstallState(root_.path());
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->Version, m.Version);
    EXPECT_EQ(state->Endpoint, kEndpoint);
    EXPECT_EQ(state->ManifestSignature, m.Signature.Value);
    EXPECT_EQ(state->ManagedFiles, pathsOf(m.files()));
    auto installed = readInstalledLauncherManifest(root_.path());
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, m);
  }

  TempDir root_;
  std::string staging_ = root_ / ".launcher/staging";
  launcherManifest old_ = manifestFor("old", "old-signature",
                                      {{"Data/a.sorn", "stable-pack"},
                                       {"Data/b.sorn", "old-pack-b"},
                                       {"Data/obsolete.sorn", "obsolete-pack"}});
  launcherManifest target_ = manifestFor("new", "new-signature",
                                         {{"Data/a.sorn", "stable-pack"},
                                          {"Data/b.sorn", "new-pack-b"},
                                          {"Data/New/c.sorn", "new-pack-c"}},
                                         {{"defaults/kelv.ini", "resolution 1600 900\n"}});
  RecordingSink sink_;
};

class Commit : public ::testing::Test, protected UpdateRoot {};

TEST_F(Commit, UpdateMovesEverythingUnderTheJournalAndLeavesNoScratch) {
  // Look at the disk at the moment the state is about to be renamed into place.
  std::string journalText, movedAside;
  ScopedFileOpHook hook([&](FileOp op, const std::string& path) -> Result<void> {
    if (op == FileOp::Rename && endsWith(path, "state.json.launcher-new")) {
      journalText = readFile(root_ / ".launcher/transaction.json");
      movedAside = readFile(root_ / ".launcher/rollback/files/Data/b.sorn");
    }
    return {};
  });
  auto done = commitLauncherFiles(sink_, root_.path(), kEndpoint, staging_, target_, plan());
  ASSERT_TRUE(done) << done.error().text();

  EXPECT_EQ(readFile(root_ / "Data/a.sorn"), "stable-pack");
  EXPECT_EQ(readFile(root_ / "Data/b.sorn"), "new-pack-b");
  EXPECT_EQ(readFile(root_ / "Data/New/c.sorn"), "new-pack-c");
  EXPECT_EQ(readFile(root_ / "kelv.ini"), "resolution 1600 900\n");
  EXPECT_FALSE(pathExists(root_ / "Data/obsolete.sorn"));
  expectStateOf(target_);
  expectNoScratch();
  EXPECT_EQ(sink_.completed(), (std::vector<int64_t>{0, 0, 0, 0}));

  EXPECT_EQ(movedAside, "old-pack-b");
  auto doc = json::parse(journalText);
  ASSERT_TRUE(doc);
  launcherTransaction journal;
  ASSERT_TRUE(decodeJSON(doc->root(), journal));
  EXPECT_EQ(journal.TargetManifestSignature, "new-signature");
  EXPECT_TRUE(journal.PreviousStateExisted);
  EXPECT_TRUE(journal.PreviousManifestExisted);
  const std::vector<launcherTransactionEntry> entries = {
      {"Data/b.sorn", "Data/b.sorn", "replace", true},
      {"Data/New/c.sorn", "Data/New/c.sorn", "replace", false},
      {"kelv.ini", "defaults/kelv.ini", "replace", false},
      {"Data/obsolete.sorn", "", "remove", true},
  };
  EXPECT_EQ(journal.Entries, entries);
  EXPECT_NE(journalText.find(
                "{\n      \"target\": \"Data/obsolete.sorn\",\n      \"action\": \"remove\""),
            std::string::npos)
      << journalText;
  // The state carries the commit's identity.
  EXPECT_EQ(readInstallState(root_.path())->TransactionID, journal.TransactionID);
}

TEST_F(Commit, FreshInstallHasNoOriginalsAndNoPreviousMetadata) {
  TempDir fresh;
  const std::string staging = fresh / ".launcher/staging";
  writeFile(staging + "/Data/a.sorn", "stable-pack");
  writeFile(staging + "/Data/b.sorn", "new-pack-b");
  writeFile(staging + "/Data/New/c.sorn", "new-pack-c");
  writeFile(staging + "/defaults/kelv.ini", "resolution 1600 900\n");
  launcherTransaction journal;
  ScopedFileOpHook hook([&](FileOp op, const std::string& path) -> Result<void> {
    if (op == FileOp::Rename && endsWith(path, "state.json.launcher-new")) {
      EXPECT_TRUE(readJSONFile(fresh / ".launcher/transaction.json", journal));
    }
    return {};
  });
  launcherUpdatePlan plan{target_.files(), {{target_.defaults()[0], "kelv.ini"}}, {}};
  ASSERT_TRUE(commitLauncherFiles(sink_, fresh.path(), kEndpoint, staging, target_, plan));
  EXPECT_FALSE(journal.PreviousStateExisted);
  EXPECT_FALSE(journal.PreviousManifestExisted);
  ASSERT_EQ(journal.Entries.size(), 4u);
  for (const auto& e : journal.Entries)
    EXPECT_FALSE(e.HadOriginal) << e.Target;
  EXPECT_EQ(snapshot(fresh.path()).size(), 6u);  // four files and two records
  EXPECT_FALSE(pathExists(fresh / ".launcher/rollback"));
  EXPECT_FALSE(pathExists(fresh / ".launcher/staging"));
  EXPECT_FALSE(pathExists(fresh / ".launcher/transaction.json"));
}

TEST_F(Commit, MetadataOnlyReleaseRewritesBothRecordsAndNothingElse) {
  auto metadataOnly = old_;
  metadataOnly.Version = "metadata-only";
  metadataOnly.Signature.Value = "metadata-signature";
  std::string journalText;
  ScopedFileOpHook hook([&](FileOp op, const std::string& path) -> Result<void> {
    if (op == FileOp::Rename && endsWith(path, "state.json.launcher-new"))
      journalText = readFile(root_ / ".launcher/transaction.json");
    return {};
  });
  auto before = snapshot(root_.path());
  ASSERT_TRUE(commitLauncherFiles(sink_, root_.path(), kEndpoint, "", metadataOnly, {}));
  EXPECT_NE(journalText.find("\"entries\": null"), std::string::npos) << journalText;
  expectStateOf(metadataOnly);
  auto after = snapshot(root_.path());
  for (auto* files : {&before, &after})
    std::erase_if(*files, [](const auto& kv) { return kv.first.starts_with(".launcher/"); });
  EXPECT_EQ(after, before);
  expectNoScratch();
  EXPECT_TRUE(sink_.completed().empty());
}

TEST_F(Commit, PlanEntriesThatNoLongerApplyAreDropped) {
  // The player's settings file appeared since the plan, and the obsolete file is gone.
  writeFile(root_ / "kelv.ini", "player's own\n");
  std::filesystem::remove(root_ / "Data/obsolete.sorn");
  ASSERT_TRUE(commitLauncherFiles(sink_, root_.path(), kEndpoint, staging_, target_, plan()));
  EXPECT_EQ(readFile(root_ / "kelv.ini"), "player's own\n");
  EXPECT_EQ(sink_.completed().size(), 2u);
  expectNoScratch();
}

TEST_F(Commit, TargetThatIsAFolderFailsBeforeTheJournal) {
  std::filesystem::remove(root_ / "Data/b.sorn");
  std::filesystem::create_directories(root_ / "Data/b.sorn");
  auto before = withoutStaging(snapshot(root_.path()));
  auto done = commitLauncherFiles(sink_, root_.path(), kEndpoint, staging_, target_, plan());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "launcher target is not a file: Data/b.sorn");
  EXPECT_FALSE(pathExists(root_ / ".launcher/transaction.json"));
  auto after = snapshot(root_.path());
  std::erase_if(after, [](const auto& kv) {
    return kv.first.starts_with(".launcher/staging/") ||
           kv.first.starts_with(".launcher/rollback/");
  });
  EXPECT_EQ(after, before);
}

TEST(CommitFailure, FailuresAfterTheJournalRollBackToThePreviousInstallation) {
  struct Case {
    const char* name;
    const char* missingStage;   // removed from staging before the commit
    const char* failingRename;  // a rename that fails
    const char* errorPrefix;
  };
  const Case cases[] = {
      {"staged file missing", "Data/New/c.sorn", nullptr, "apply launcher file Data/New/c.sorn: "},
      {"installed manifest write failing", nullptr, "installed-manifest.json.launcher-new",
       "write installed launcher manifest: "},
      {"state write failing", nullptr, "state.json.launcher-new", "write launcher state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRoot t;
    if (c.missingStage)
      std::filesystem::remove(t.staging_ + "/" + c.missingStage);
    bool failed = false;
    ScopedFileOpHook hook([&](FileOp op, const std::string& path) -> Result<void> {
      if (!failed && c.failingRename && op == FileOp::Rename &&
          endsWith(path, std::string("/") + c.failingRename)) {
        failed = true;
        return fail(Error("disk full"));
      }
      return {};
    });
    auto before = withoutStaging(snapshot(t.root_.path()));
    auto done =
        commitLauncherFiles(t.sink_, t.root_.path(), kEndpoint, t.staging_, t.target_, t.plan());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().text().starts_with(c.errorPrefix)) << done.error().text();
    EXPECT_EQ(snapshot(t.root_.path()), before);
    t.expectNoScratch();
  }
}

// The failing commit knows which entries it applied: a file that appeared at the target of an
// entry it never reached is the player's and stays.
TEST_F(Commit, RollBackOfAFailedCommitLeavesEntriesItNeverReached) {
  ScopedFileOpHook hook([&](FileOp op, const std::string& path) -> Result<void> {
    if (op == FileOp::Rename && endsWith(path, "staging/Data/New/c.sorn")) {
      writeFile(root_ / "kelv.ini", "player's own\n");
      return fail(Error("disk full"));
    }
    return {};
  });
  auto done = commitLauncherFiles(sink_, root_.path(), kEndpoint, staging_, target_, plan());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "apply launcher file Data/New/c.sorn: disk full");
  EXPECT_EQ(readFile(root_ / "kelv.ini"), "player's own\n");
  EXPECT_EQ(readFile(root_ / "Data/b.sorn"), "old-pack-b");
  EXPECT_EQ(readFile(root_ / "Data/obsolete.sorn"), "obsolete-pack");
  expectStateOf(old_);
  expectNoScratch();
}

TEST_F(Commit, FailedStateWriteOnAFreshInstallLeavesNoRecords) {
  TempDir fresh;
  const std::string staging = fresh / ".launcher/staging";
  writeFile(staging + "/Data/b.sorn", "new-pack-b");
  bool failed = false;
  ScopedFileOpHook hook([&](FileOp op, const std::string& path) -> Result<void> {
    if (!failed && op == FileOp::Rename && endsWith(path, "state.json.launcher-new")) {
      failed = true;
      return fail(Error("disk full"));
    }
    return {};
  });
  auto done = commitLauncherFiles(sink_, fresh.path(), kEndpoint, staging, target_,
                                  {{target_.files()[1]}, {}, {}});
  ASSERT_FALSE(done);
  EXPECT_TRUE(snapshot(fresh.path()).empty());
}

TEST_F(Commit, CleanUpFailureAfterTheStateWriteStillCommits) {
  bool failed = false;
  ScopedFileOpHook hook([&](FileOp op, const std::string& path) -> Result<void> {
    if (!failed && op == FileOp::Remove && slashed(path).find("/.launcher/") != std::string::npos &&
        readInstallState(root_.path())->Version == "new") {
      failed = true;
      return fail(Error("sharing violation"));
    }
    return {};
  });
  auto done = commitLauncherFiles(sink_, root_.path(), kEndpoint, staging_, target_, plan());
  EXPECT_TRUE(failed);
  ASSERT_TRUE(done) << done.error().text();
  expectStateOf(target_);
  EXPECT_EQ(readFile(root_ / "Data/b.sorn"), "new-pack-b");
  expectNoScratch();
}

// A link at a target, even one pointing nowhere, is the original: moved aside and put back as
// it is. A linked folder in the middle of a path is followed.
TEST(CommitLinks, LinkAtATargetIsTheOriginalAndLinkedFoldersAreFollowed) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failed commit" : "commit");
    UpdateRoot t;
    TempDir elsewhere;
    std::filesystem::remove(t.root_ / "Data/b.sorn");
    std::error_code linked;
    std::filesystem::create_symlink("gone/b.sorn", t.root_ / "Data/b.sorn", linked);
    // Wine 8 makes no links at all; Windows only with the right to make them.
    if (linked)
      GTEST_SKIP() << "this system makes no links for this user: " << linked.message();
    std::filesystem::create_directories(elsewhere / "New");
    std::filesystem::create_symlink(elsewhere / "New", t.root_ / "Data/New");
    if (failing)
      std::filesystem::remove(t.staging_ + "/defaults/kelv.ini");
    auto done =
        commitLauncherFiles(t.sink_, t.root_.path(), kEndpoint, t.staging_, t.target_, t.plan());
    EXPECT_EQ(done.has_value(), !failing);
    EXPECT_EQ(std::filesystem::read_symlink(t.root_ / "Data/New"), elsewhere / "New");
    if (failing) {
      EXPECT_EQ(std::filesystem::read_symlink(t.root_ / "Data/b.sorn"), "gone/b.sorn");
      EXPECT_FALSE(pathExists(elsewhere / "New/c.sorn"));
    } else {
      EXPECT_EQ(readFile(t.root_ / "Data/b.sorn"), "new-pack-b");
      EXPECT_EQ(readFile(elsewhere / "New/c.sorn"), "new-pack-c");
    }
    t.expectNoScratch();
  }
}

// A repair commits the release that is already recorded, so the signatures alone would call
// it finished from its first step.
TEST_F(Commit, FailedRepairIsNeverReportedAsDoneAndPutsTheOriginalsBack) {
  TempDir root;
  writeFile(root / "Data/a.sorn", "stable-pack");
  writeFile(root / "Data/b.sorn", "bad-pack-b");  // damaged
  launcherStateFile state;
  state.Version = "new";
  state.Endpoint = kEndpoint;
  state.ManifestSignature = "new-signature";
  state.ManagedFiles = pathsOf(target_.files());
  writeState(root.path(), state);
  writeInstalledManifest(root.path(), target_);
  const std::string staging = root / ".launcher/staging";
  writeFile(staging + "/Data/b.sorn", "new-pack-b");
  writeFile(staging + "/Data/New/c.sorn", "new-pack-c");
  launcherUpdatePlan repair{{target_.files()[1], target_.files()[2]}, {}, {}};
  ASSERT_TRUE(launcherTransactionCommitted(root.path(), "new-signature"));

  for (const char* failing : {"Data/New/c.sorn", "state.json.launcher-new"}) {
    SCOPED_TRACE(failing);
    bool failed = false;
    ScopedFileOpHook hook([&](FileOp op, const std::string& path) -> Result<void> {
      if (!failed && op == FileOp::Rename && endsWith(path, std::string("/") + failing)) {
        failed = true;
        return fail(Error("injected"));
      }
      return {};
    });
    auto before = withoutStaging(snapshot(root.path()));
    auto done = commitLauncherFiles(sink_, root.path(), kEndpoint, staging, target_, repair);
    ASSERT_FALSE(done);
    EXPECT_EQ(snapshot(root.path()), before);
    EXPECT_EQ(readFile(root / "Data/b.sorn"), "bad-pack-b");
    writeFile(staging + "/Data/b.sorn", "new-pack-b");
    writeFile(staging + "/Data/New/c.sorn", "new-pack-c");
  }
}

// The journal's exact form: keys in record order, no "stage" for a removal, null entries for a
// plan without any, and the commit's identity after them where older readers ignore it.
TEST(JournalFormat, IsWrittenInRecordOrderAndReadsBack) {
  TempDir dir;
  const std::string path = dir / ".launcher/transaction.json";
  launcherTransaction journal;
  journal.TargetManifestSignature = "new-signature";
  journal.PreviousStateExisted = true;
  journal.Entries = {{"Data/b.bin", "Data/b.bin", "replace", true},
                     {"Data/old.bin", "", "remove", true}};
  journal.TransactionID = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(writeJSONFile(path, journal));
  EXPECT_EQ(readFile(path),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"targetManifestSignature\": \"new-signature\",\n"
            "  \"previousStateExisted\": true,\n"
            "  \"previousManifestExisted\": false,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"target\": \"Data/b.bin\",\n"
            "      \"stage\": \"Data/b.bin\",\n"
            "      \"action\": \"replace\",\n"
            "      \"hadOriginal\": true\n"
            "    },\n"
            "    {\n"
            "      \"target\": \"Data/old.bin\",\n"
            "      \"action\": \"remove\",\n"
            "      \"hadOriginal\": true\n"
            "    }\n"
            "  ],\n"
            "  \"transactionId\": \"00112233445566778899aabbccddeeff\"\n"
            "}");
  launcherTransaction read;
  ASSERT_TRUE(readJSONFile(path, read));
  EXPECT_EQ(read, journal);

  launcherTransaction empty;
  empty.TargetManifestSignature = "new-signature";
  ASSERT_TRUE(writeJSONFile(path, empty));
  EXPECT_EQ(readFile(path),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"targetManifestSignature\": \"new-signature\",\n"
            "  \"previousStateExisted\": false,\n"
            "  \"previousManifestExisted\": false,\n"
            "  \"entries\": null\n"
            "}");
  launcherTransaction readEmpty;
  ASSERT_TRUE(readJSONFile(path, readEmpty));
  EXPECT_EQ(readEmpty, empty);
}

TEST(CommitEntries, MakeAndApplyFollowTheirRules) {
  TempDir root;
  auto unsafe = makeLauncherTransactionEntry(root.path(), "../x", "x", "replace");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().text(), "unsafe launcher transaction path: ../x");
  auto unsafeStage = makeLauncherTransactionEntry(root.path(), "x", "a\\b", "replace");
  ASSERT_FALSE(unsafeStage);
  EXPECT_EQ(unsafeStage.error().text(), "unsafe launcher transaction path: x");

  writeFile(root / "appeared.txt", "player");
  auto appeared = applyLauncherTransactionEntry(root.path(), root / "staging", root / "rollback",
                                                {"appeared.txt", "appeared.txt", "replace", false});
  ASSERT_FALSE(appeared);
  EXPECT_EQ(appeared.error().text(), "launcher target appeared during update");

  auto unknown = applyLauncherTransactionEntry(root.path(), root / "staging", root / "rollback",
                                               {"none.txt", "", "rename", false});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unsupported transaction action \"rename\"");

  std::filesystem::create_directories(root / ".launcher/state.json");
  auto notFile = backupLauncherMetadata(root / ".launcher/state.json", root / "backup");
  ASSERT_FALSE(notFile);
  EXPECT_EQ(notFile.error().text(),
            "launcher metadata is not a file: " + (root / ".launcher/state.json"));
  auto missing = backupLauncherMetadata(root / "missing.json", root / "backup");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace sorn::engine
