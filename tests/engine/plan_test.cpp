#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/engine_fixture.h"
#include "engine/open_watch.h"
#include "engine/plan.h"
#include "support/temp_dir.h"

namespace sorn::engine {
namespace {

using namespace sorn::engine::testing;
using sorn::testing::readFile;
using sorn::testing::TempDir;
using sorn::testing::writeFile;

struct PlanRun {
  Result<launcherUpdatePlan> plan;
  std::vector<std::string> scanned;  // the candidate list given to the scan-start callback
  int scanStarts = 0;
  std::vector<int64_t> sizes;  // the file-scanned callback's sizes
};

PlanRun runPlan(const std::string& root, const launcherManifest* installed,
                const std::vector<std::string>& managed, ForceHashing force,
                const launcherManifest& target, const ContextPtr& ctx = Context::background()) {
  PlanRun run;
  run.plan = buildLauncherUpdatePlan(
      ctx, root, installed, managed, force, target,
      [&](const std::vector<launcherFile>& candidates) {
        ++run.scanStarts;
        run.scanned = pathsOf(candidates);
      },
      [&](int64_t size) { run.sizes.push_back(size); });
  return run;
}

// The installed release: a, b and an obsolete file; the target keeps a, changes b, adds c
// and brings a default settings file while the player's "kelv.ini" exists.
class TrustedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_ / "Data/a.sorn", "stable-pack");
    writeFile(dir_ / "Data/b.sorn", "old-pack-b");
    writeFile(dir_ / "Data/obsolete.sorn", "obsolete-pack");
    writeFile(dir_ / "kelv.ini", "resolution 1920 1080\n");
  }
  TempDir dir_;
  launcherManifest installed_ = manifestFor("old", "old-signature",
                                            {{"Data/a.sorn", "stable-pack"},
                                             {"Data/b.sorn", "old-pack-b"},
                                             {"Data/obsolete.sorn", "obsolete-pack"}});
  launcherManifest target_ = manifestFor("new", "new-signature",
                                         {{"Data/a.sorn", "stable-pack"},
                                          {"Data/b.sorn", "new-pack-b"},
                                          {"Data/c.sorn", "new-pack-c"}},
                                         {{"defaults/kelv.ini", "resolution 1600 900\n"}});
  std::vector<std::string> managed_ = {"Data/a.sorn", "Data/b.sorn", "Data/obsolete.sorn"};
};

TEST_F(TrustedUpdate, HashesOnlyChangedEntriesAndNeverOpensAnUnchangedFile) {
  const std::string a = dir_ / "Data/a.sorn";
  struct timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), old, 0), 0);
  OpenWatch watch;
  ASSERT_TRUE(watch.watch(a));

  auto run = runPlan(dir_.path(), &installed_, managed_, ForceHashing::No, target_);
  ASSERT_TRUE(run.plan) << run.plan.error().text();
  EXPECT_EQ(pathsOf(run.plan->Changed), (std::vector<std::string>{"Data/b.sorn", "Data/c.sorn"}));
  EXPECT_TRUE(run.plan->Defaults.empty());
  EXPECT_EQ(run.plan->Removed, std::vector<std::string>{"Data/obsolete.sorn"});
  EXPECT_EQ(run.scanned, (std::vector<std::string>{"Data/b.sorn", "Data/c.sorn"}));

  EXPECT_EQ(watch.events(), 0) << "the unchanged file was opened";
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
}

TEST_F(TrustedUpdate, SameSizeDamageIsFoundByRepairOnly) {
  writeFile(dir_ / "Data/a.sorn", "broken-pack");  // same length as "stable-pack"
  auto update = runPlan(dir_.path(), &installed_, managed_, ForceHashing::No, installed_);
  ASSERT_TRUE(update.plan);
  EXPECT_FALSE(launcherUpdatePlanHasChanges(*update.plan));

  auto repair = runPlan(dir_.path(), &installed_, managed_, ForceHashing::Yes, installed_);
  ASSERT_TRUE(repair.plan);
  EXPECT_EQ(pathsOf(repair.plan->Changed), std::vector<std::string>{"Data/a.sorn"});
  EXPECT_EQ(repair.sizes.size(), 3u);
}

TEST_F(TrustedUpdate, MetadataOnlyReleaseGivesAnEmptyPlanAndAnEmptyScan) {
  auto metadataOnly = installed_;
  metadataOnly.Version = "metadata-only";
  metadataOnly.Signature.Value = "metadata-signature";
  auto run = runPlan(dir_.path(), &installed_, managed_, ForceHashing::No, metadataOnly);
  ASSERT_TRUE(run.plan);
  EXPECT_FALSE(launcherUpdatePlanHasChanges(*run.plan));
  EXPECT_EQ(run.scanStarts, 1);
  EXPECT_TRUE(run.scanned.empty());
  EXPECT_TRUE(run.sizes.empty());
}

TEST_F(TrustedUpdate, UntrustedInstallHashesEveryFile) {
  auto run = runPlan(dir_.path(), nullptr, managed_, ForceHashing::Yes, installed_);
  ASSERT_TRUE(run.plan);
  EXPECT_FALSE(launcherUpdatePlanHasChanges(*run.plan));
  EXPECT_EQ(run.scanned, managed_);
  EXPECT_EQ(run.sizes, (std::vector<int64_t>{11, 10, 13}));
}

TEST_F(TrustedUpdate, CancellationStopsBeforeTheNextHash) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto run = runPlan(dir_.path(), nullptr, managed_, ForceHashing::Yes, target_, ctx);
  ASSERT_FALSE(run.plan);
  EXPECT_TRUE(run.plan.error().is(Errc::Canceled));
  EXPECT_TRUE(run.sizes.empty());
}

TEST(UpdatePlan, PathsDifferingInLetterCaseAreTheSameFile) {
  // installed spelling, target spelling (the one on disk)
  const std::pair<std::string, std::string> cases[] = {
      {"DATA/pack.SORN", "Data/Pack.sorn"},
      {"DONN\u00c9ES/\u00c9t\u00e9.sorn", "donn\u00e9es/\u00e9T\u00c9.sorn"},
      {"Data/\u212aelv.sorn", "data/kELV.sorn"},  // KELVIN SIGN lowers to an ASCII k
  };
  for (const auto& [installedPath, targetPath] : cases) {
    SCOPED_TRACE(targetPath);
    TempDir dir;
    writeFile(dir / targetPath, "pack");
    auto installed = manifestFor("old", "old-signature", {{installedPath, "pack"}});
    auto target = manifestFor("new", "new-signature", {{targetPath, "pack"}});
    auto run = runPlan(dir.path(), &installed, {installedPath}, ForceHashing::No, target);
    ASSERT_TRUE(run.plan);
    EXPECT_TRUE(run.scanned.empty());
    EXPECT_FALSE(launcherUpdatePlanHasChanges(*run.plan));
  }
}

TEST(UpdatePlan, FilesFoundWhereverTheyStandInEitherList) {
  TempDir dir;
  for (const char* name : {"x", "y", "z"})
    writeFile(dir / name, name);
  auto installed = manifestFor("old", "old-signature", {{"x", "x"}, {"y", "y"}, {"z", "z"}});
  auto target = manifestFor("new", "new-signature", {{"Z", "z"}, {"x", "x"}, {"y", "y"}});
  // Target's own case on disk for the moved entry.
  writeFile(dir / "Z", "z");
  auto run = runPlan(dir.path(), &installed, {"y", "z", "x"}, ForceHashing::No, target);
  ASSERT_TRUE(run.plan);
  EXPECT_TRUE(run.scanned.empty());
  EXPECT_FALSE(launcherUpdatePlanHasChanges(*run.plan));
}

TEST(UpdatePlan, RemovalsSkipUnsafePathsAndKeepTheLaterSpelling) {
  TempDir dir;
  auto target = manifestFor("new", "new-signature", {{"game", "g"}}, {{"defaults/kelv.ini", "k"}});
  writeFile(dir / "game", "g");
  auto run = runPlan(dir.path(), nullptr,
                     {"../outside.txt", "Data\\win.sorn", "/abs.sorn", "Data/Old.sorn", "GAME",
                      "Kelv.ini", "data/old.sorn", "Data/missing.sorn"},
                     ForceHashing::Yes, target);
  ASSERT_TRUE(run.plan);
  EXPECT_EQ(run.plan->Removed, (std::vector<std::string>{"Data/missing.sorn", "data/old.sorn"}));
}

TEST(UpdatePlan, InstalledFilesStandInForAnEmptyManagedList) {
  TempDir dir;
  writeFile(dir / "old.sorn", "old");
  auto installed = manifestFor("old", "old-signature", {{"old.sorn", "old"}});
  auto target = manifestFor("new", "new-signature", {});
  auto run = runPlan(dir.path(), &installed, {}, ForceHashing::No, target);
  ASSERT_TRUE(run.plan);
  EXPECT_EQ(run.plan->Removed, std::vector<std::string>{"old.sorn"});
}

TEST(UpdatePlan, DefaultsAreInstalledOnlyWhereNothingIs) {
  auto target =
      manifestFor("new", "new-signature", {},
                  {{"defaults/kelv.ini", "k"}, {"defaults/hotkey", "h"}, {"extra.cfg", "e"}});
  {
    TempDir dir;
    writeFile(dir / "hotkey", "player's own");
    // A link at a target is the player's, even one whose file is gone.
    std::filesystem::create_symlink("elsewhere/extra.cfg", dir / "extra.cfg");
    auto run = runPlan(dir.path(), nullptr, {}, ForceHashing::Yes, target);
    ASSERT_TRUE(run.plan);
    ASSERT_EQ(run.plan->Defaults.size(), 1u);
    EXPECT_EQ(run.plan->Defaults[0].Target, "kelv.ini");
    EXPECT_EQ(run.plan->Defaults[0].File.Path, "defaults/kelv.ini");
    EXPECT_EQ(readFile(dir / "hotkey"), "player's own");
  }
  {
    TempDir dir;
    std::filesystem::create_directories(dir / "kelv.ini");
    auto run = runPlan(dir.path(), nullptr, {}, ForceHashing::Yes, target);
    ASSERT_FALSE(run.plan);
    EXPECT_EQ(run.plan.error().text(), "launcher default target is not a file: kelv.ini");
  }
  {
    TempDir dir;
    auto unsafe = manifestFor("new", "new-signature", {}, {{"../escape.ini", "x"}});
    auto run = runPlan(dir.path(), nullptr, {}, ForceHashing::Yes, unsafe);
    ASSERT_FALSE(run.plan);
    EXPECT_EQ(run.plan.error().text(), "launcher default target is invalid: ../escape.ini");
  }
}

}  // namespace
}  // namespace sorn::engine
