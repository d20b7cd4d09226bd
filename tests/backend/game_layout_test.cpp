// The older layout kept the client beside the launcher executable: the move into the game
// folder on its own, the take-over through the release check and install, and the clean-up of
// the old updater and metadata with its background task.

#include "backend/game_layout.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "backend/backend_harness.h"
#include "base/version.h"
#include "engine/fileops.h"
#include "engine/metadata.h"
#include "platform/files.h"
#include "platform/process.h"
#include "selfupdate/files.h"
#include "support/temp_dir.h"

namespace sorn::backend {
namespace {

namespace fs = std::filesystem;
using sorn::testing::readFile;
using sorn::testing::TempDir;
using sorn::testing::writeFile;
using testing::BackendHarness;
using testing::last;
using V = std::vector<std::string>;

// Every entry below `root`: files with their content, folders as "<folder>".
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    entries[rel] = e.is_directory() ? "<folder>" : readFile(e.path().string());
  }
  return entries;
}

V listing(const std::string& folder) {
  auto names = platform::listDir(folder);
  EXPECT_TRUE(names) << names.error().text();
  V sorted = names ? *names : V{};
  std::ranges::sort(sorted);
  return sorted;
}

release::launcherManifest manifestOf(const V& files, const V& defaults = {}) {
  release::launcherManifest m;
  m.Files.emplace();
  for (const auto& path : files)
    m.Files->push_back({.Path = path});
  m.Defaults.emplace();
  for (const auto& path : defaults)
    m.Defaults->push_back({.Path = path});
  return m;
}

// Polls for up to 10 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

// Two folders as the migration sees them: the launcher folder and its game folder.
struct Folders {
  TempDir launcher;
  std::string game = launcher / "SornMMO";
  std::string old(const std::string& rel) const { return launcher / rel; }
  std::string moved(const std::string& rel) const { return game + "/" + rel; }
};

TEST(OldLayoutMove, MovesTheClientAndItsSettingsAndLeavesTheLauncherFiles) {
  Folders f;
  const std::map<std::string, std::string> launcherFiles = {
      {"Sorn-MMO.exe", "launcher"},
      {"LauncherUpdater.exe", "updater"},
      {".launcher/self-update/marker", "self-update-state"},
  };
  const std::map<std::string, std::string> gameFiles = {
      {"game", "installed-game"},
      {"Data/Existing/packed.sorn", "installed-pack"},
      {"kelv.ini", "custom-resolution\n"},
  };
  for (const auto& files : {launcherFiles, gameFiles})
    for (const auto& [path, content] : files)
      writeFile(f.old(path), content);
  const auto manifest = manifestOf({"game", "Data/Existing/packed.sorn"}, {"defaults/kelv.ini"});

  auto moved = moveExistingGameFiles(f.launcher.path(), f.game, true, manifest);
  ASSERT_TRUE(moved) << moved.error().text();
  for (const auto& [path, content] : gameFiles) {
    EXPECT_EQ(readFile(f.moved(path)), content) << path;
    EXPECT_FALSE(platform::exists(f.old(path))) << path;
  }
  EXPECT_FALSE(platform::exists(f.old("Data")));
  for (const auto& [path, content] : launcherFiles)
    EXPECT_EQ(readFile(f.old(path)), content) << path;

  // Repeating the move, as after an interruption, succeeds and changes nothing.
  const auto before = tree(f.launcher.path());
  moved = moveExistingGameFiles(f.launcher.path(), f.game, false, manifest);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(tree(f.launcher.path()), before);
}

TEST(OldLayoutMove, StopsAtALauncherOwnedOrUnsafeEntryWithEarlierEntriesMoved) {
  const std::pair<std::string, std::string> cases[] = {
      {"LauncherUpdater.exe",
       "installed game manifest includes a Launcher-owned path: LauncherUpdater.exe"},
      {"launcherupdater.EXE",
       "installed game manifest includes a Launcher-owned path: launcherupdater.EXE"},
      {".launcher/state.json",
       "installed game manifest includes a Launcher-owned path: .launcher/state.json"},
      {"SornMMO/game", "installed game manifest includes a Launcher-owned path: SornMMO/game"},
      // Windows drops trailing periods and blanks: these name the launcher's files there.
      {"Sorn-MMO.exe ", "installed game manifest includes a Launcher-owned path: Sorn-MMO.exe "},
      {"sornmmo./game", "installed game manifest includes a Launcher-owned path: sornmmo./game"},
      {"../outside", "invalid game path in installed manifest: ../outside"},
  };
  for (const auto& [path, want] : cases) {
    Folders f;
    for (const char* p : {"game", "Data/after.sorn", "LauncherUpdater.exe", "outside"})
      writeFile(f.old(p), p);
    auto moved = moveExistingGameFiles(f.launcher.path(), f.game, true,
                                       manifestOf({"game", path, "Data/after.sorn"}));
    ASSERT_FALSE(moved) << path;
    EXPECT_EQ(moved.error().text(), want);
    EXPECT_EQ(readFile(f.moved("game")), "game") << path;
    EXPECT_TRUE(platform::exists(f.old("Data/after.sorn"))) << path;
    EXPECT_TRUE(platform::exists(f.old("LauncherUpdater.exe"))) << path;
  }
}

TEST(OldLayoutMove, AFileInBothFoldersKeepsBothCopies) {
  Folders f;
  writeFile(f.old("Data/pack.sorn"), "old copy");
  writeFile(f.moved("Data/pack.sorn"), "game folder copy");
  auto moved = moveExistingGameFile(f.launcher.path(), f.game, "Data/pack.sorn");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(readFile(f.moved("Data/pack.sorn")), "game folder copy");
  EXPECT_EQ(readFile(f.old("Data/pack.sorn")), "old copy");
}

TEST(OldLayoutMove, RefusesWhatIsNotAFileAndReportsAFailedRename) {
  struct Case {
    std::function<void(const Folders&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {[](const Folders& f) { writeFile(f.old("Data/pack.sorn/inner"), "x"); },
       "舊目錄遊戲檔案不是一般檔案：Data/pack.sorn"},
      {[](const Folders& f) {
         writeFile(f.old("Data/pack.sorn"), "x");
         writeFile(f.moved("Data/pack.sorn/inner"), "x");
       },
       "SornMMO 目標路徑不是一般檔案：Data/pack.sorn"},
  };
  for (const auto& c : cases) {
    Folders f;
    c.setup(f);
    auto moved = moveExistingGameFile(f.launcher.path(), f.game, "Data/pack.sorn");
    ASSERT_FALSE(moved) << c.want;
    EXPECT_EQ(moved.error().text(), c.want);
  }

  Folders f;
  writeFile(f.old("Data/pack.sorn"), "x");
  ASSERT_TRUE(platform::makeDirs(f.game));
  engine::ScopedFileOpHook hook([](engine::FileOp op, const std::string&) -> Result<void> {
    if (op == engine::FileOp::Rename)
      return fail(Error("disk says no", Errc::PermissionDenied));
    return {};
  });
  auto moved = moveExistingGameFile(f.launcher.path(), f.game, "Data/pack.sorn");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "移動舊遊戲檔案 Data/pack.sorn 失敗：disk says no");
  EXPECT_TRUE(moved.error().is(Errc::PermissionDenied));
  EXPECT_EQ(readFile(f.old("Data/pack.sorn")), "x");
}

// A link on the way to a file, on either side, would move a file from outside the launcher
// folder or put one outside the game folder: the move refuses it and changes nothing through it.
TEST(OldLayoutMove, RefusesALinkInAnyFolderOnEitherSide) {
  const std::string rel = "Data/Existing/packed.sorn";
  const std::string fromLink = "舊目錄遊戲檔案的路徑經過連結：" + rel;
  const std::string toLink = "SornMMO 目標路徑經過連結：" + rel;
  struct Case {
    std::string link;    // below the launcher folder
    std::string target;  // below the outside folder; holds the rest of the path when it exists
    bool targetExists;
    std::string want;
  };
  const Case cases[] = {
      {"Data", "Data", true, fromLink},
      {"Data/Existing", "Existing", true, fromLink},
      {"SornMMO/Data", "Data", true, toLink},
      {"SornMMO/Data/Existing", "Existing", true, toLink},
      {"SornMMO/Data", "missing", false, toLink},  // a link to nothing yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Folders f;
    TempDir outside;
    const std::string target = outside / c.target;
    const bool gameSide = c.link.starts_with("SornMMO/");
    if (gameSide) {
      writeFile(f.old(rel), "installed-pack");
      fs::create_directories(target);
    } else {
      writeFile(target + rel.substr(c.link.size()), "outside the launcher folder");
    }
    if (!c.targetExists)
      fs::remove(target);
    fs::create_directories(fs::path(f.old(c.link)).parent_path());
    fs::create_directory_symlink(target, f.old(c.link));
    const auto outsideBefore = tree(outside.path());

    auto moved = moveExistingGameFile(f.launcher.path(), f.game, rel);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(), c.want);
    EXPECT_EQ(tree(outside.path()), outsideBefore);
    EXPECT_TRUE(fs::is_symlink(f.old(c.link)));
    if (gameSide)
      EXPECT_EQ(readFile(f.old(rel)), "installed-pack");
    else
      EXPECT_FALSE(platform::exists(f.moved(rel)));
  }
}

// The old layout of `draft`'s release beside the launcher: its files, the player's copy of each
// default target, the old updater and metadata folder with the signed manifest.
void writeOldLayout(BackendHarness& h, const sorn::testing::TestRelease& rel,
                    const sorn::testing::ReleaseContent& draft) {
  const std::string& launcher = h.launcherRoot();
  writeFile(launcher + "/Sorn-MMO.exe", "launcher");
  writeFile(launcher + "/LauncherUpdater.exe", "old updater");
  for (const auto& file : draft.files)
    writeFile(launcher + "/" + file.path, file.content);
  for (const auto& file : draft.defaults)
    writeFile(launcher + "/" + release::defaultTarget(file.path), "player's own settings\n");
  auto written = engine::writeJSONFile(
      engine::launcherControlPath(launcher, {engine::kInstalledManifestName}), rel.manifest);
  ASSERT_TRUE(written) << written.error().text();
}

// Runs a release check or an install.
using Operation = std::vector<LauncherState> (BackendHarness::*)();
const std::pair<const char*, Operation> kTakeOvers[] = {
    {"check", &BackendHarness::checkForUpdates},
    {"install", &BackendHarness::installOrUpdate},
};

TEST(OldLayout, AVerifiedClientIsTakenOverWithoutDownloadingAndTheOldFilesStayUnverified) {
  for (const auto& [name, operation] : kTakeOvers) {
    BackendHarness h;
    const auto draft = testing::standardRelease();
    writeOldLayout(h, h.publish(draft), draft);

    auto s = last((h.*operation)());
    EXPECT_EQ(s.Status, "ready") << name << ": " << s.Error;
    EXPECT_EQ(h.payloadRequests(), 0) << name;
    for (const auto& file : draft.files) {
      EXPECT_EQ(readFile(h.game(file.path)), file.content) << name << " " << file.path;
      EXPECT_FALSE(platform::exists(h.launcherDir / file.path)) << name << " " << file.path;
    }
    EXPECT_EQ(readFile(h.game("kelv.ini")), "player's own settings\n") << name;
    EXPECT_TRUE(platform::exists(h.metadata("state.json"))) << name;
    // The self-update check did not verify this launcher: the old layout's own files stay.
    EXPECT_FALSE(h.backend->selfUpdateVerified());
    EXPECT_EQ(listing(h.launcherRoot()),
              (V{".launcher", "LauncherUpdater.exe", "Sorn-MMO.exe", "SornMMO"}))
        << name;
  }
}

TEST(OldLayout, AVerifiedLauncherRemovesTheOldUpdaterAndMetadataAfterTheTakeOver) {
  BackendHarness h;
  const auto draft = testing::standardRelease();
  writeOldLayout(h, h.publish(draft), draft);
  writeFile(h.game("LauncherUpdater.exe"), "current updater");
  h.publishSelfUpdate("launcher", "current updater", std::string(kBuildVersion));

  auto s = last(h.checkForUpdates());
  EXPECT_EQ(s.Status, "ready") << s.Error;
  EXPECT_TRUE(h.backend->selfUpdateVerified());
  EXPECT_EQ(s.Warning, "");
  EXPECT_EQ(listing(h.launcherRoot()), (V{"Sorn-MMO.exe", "SornMMO"}));
  EXPECT_EQ(readFile(h.game("LauncherUpdater.exe")), "current updater");
}

TEST(OldLayout, AnUnverifiedOldClientIsIgnored) {
  BackendHarness h;
  const auto draft = testing::standardRelease();
  h.publish(draft);
  writeOldLayout(h, sorn::testing::makeRelease(sorn::testing::makeTestKey(), draft), draft);

  auto s = last(h.checkForUpdates());
  EXPECT_EQ(s.Status, "available") << s.Error;
  for (const auto& file : draft.files)
    EXPECT_TRUE(platform::exists(h.launcherDir / file.path)) << file.path;
  EXPECT_FALSE(platform::exists(h.game("game")));
}

TEST(OldLayout, TakeOverRefusals) {
  struct Case {
    const char* name;
    // Gives what must live until the check has run.
    std::function<std::shared_ptr<void>(BackendHarness&)> setup;
    std::string want;  // the whole error, or its beginning when it ends in "："
  };
  const Case cases[] = {
      {"a game runs from the launcher folder",
       [](BackendHarness& h) { return std::make_shared<testing::RunningGame>(h.launcherRoot()); },
       "請先關閉舊目錄中的遊戲，再移動遊戲檔案"},
      {"the old journal cannot be recovered",
       [](BackendHarness& h) {
         writeFile(engine::launcherControlPath(h.launcherRoot(), {engine::kTransactionName}),
                   "not a journal");
         return std::shared_ptr<void>();
       },
       "復原舊目錄遊戲更新失敗："},
  };
  for (const auto& c : cases) {
    BackendHarness h;
    const auto draft = testing::standardRelease();
    writeOldLayout(h, h.publish(draft), draft);
    const auto held = c.setup(h);
    auto s = last(h.checkForUpdates());
    EXPECT_EQ(s.Status, "error") << c.name;
    EXPECT_TRUE(s.Error.starts_with(c.want)) << c.name << ": " << s.Error;
    EXPECT_FALSE(platform::exists(h.game("data/a.txt"))) << c.name;
  }
}

TEST(OldLayout, AGameFolderThatIsNotAPlainFolderFailsEveryCheckAndInstall) {
  const std::pair<const char*, std::function<void(const std::string&, const std::string&)>>
      kinds[] = {
          {"file", [](const std::string& game, const std::string&) { writeFile(game, "x"); }},
          {"link to a folder",
           [](const std::string& game, const std::string& launcher) {
             fs::create_directory(launcher + "/elsewhere");
             fs::create_directory_symlink(launcher + "/elsewhere", game);
           }},
      };
  for (const auto& [kind, make] : kinds) {
    BackendHarness h;
    h.publish(testing::standardRelease());
    make(h.gameRoot(), h.launcherRoot());
    const std::string want = "SornMMO 路徑不是一般資料夾：" + h.gameRoot();

    // The release check on its own: the update check's self-update step looks for its job
    // inside the game folder and fails before it.
    std::optional<Result<GameReleaseCheck>> check;
    h.run([&] {
      return h.backend->startOperation([&](const ContextPtr& ctx) {
        check = h.backend->checkGameRelease(ctx, ReleaseCheckFor::UpdateCheck);
      });
    });
    ASSERT_TRUE(check && !*check) << kind;
    EXPECT_EQ(check->error().text(), want) << kind;

    for (Operation operation : {&BackendHarness::installOrUpdate, &BackendHarness::repair}) {
      auto s = last((h.*operation)());
      EXPECT_EQ(s.Status, "error") << kind;
      EXPECT_EQ(s.Error, want) << kind;
    }
  }
}

// The clean-up's own tests: an installed game folder and the old layout's updater and metadata
// beside the launcher.
class OldLayoutCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(h.launcherDir / "Sorn-MMO.exe", "launcher");
    writeFile(oldUpdater(), "old updater");
    writeFile(oldMetadata() + "/state.json", "{}");
    writeFile(h.metadata("state.json"), "{}");
  }

  std::string oldUpdater() const { return h.launcherDir / "LauncherUpdater.exe"; }
  std::string oldMetadata() const { return h.launcherDir / ".launcher"; }
  bool oldLayoutGone() const {
    return !platform::exists(oldUpdater()) && !platform::exists(oldMetadata());
  }

  BackendHarness h;
};

TEST_F(OldLayoutCleanup, DeletesNothingUnlessVerifiedAndTakenOver) {
  h.backend->cleanupOldLauncherLayout();
  EXPECT_TRUE(platform::exists(oldUpdater()));
  EXPECT_TRUE(platform::exists(oldMetadata()));

  // Verified, but the old client has not been taken over yet.
  h.backend->setSelfUpdateVerified();
  ASSERT_TRUE(platform::removeFile(h.metadata("state.json")));
  writeFile(engine::launcherControlPath(h.launcherRoot(), {engine::kInstalledManifestName}), "{}");
  h.backend->cleanupOldLauncherLayout();
  EXPECT_TRUE(platform::exists(oldUpdater()));
  EXPECT_TRUE(platform::exists(oldMetadata()));
}

// A program named LauncherUpdater.exe running from the launcher folder, like the old updater.
class RunningOldUpdater {
 public:
  explicit RunningOldUpdater(const std::string& path) {
    writeFile(path, testing::clientProgram());
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    auto started = platform::spawn({.program = path, .args = {"300"}});
    EXPECT_TRUE(started) << started.error().text();
    pid_ = started ? started->pid() : -1;
    const std::string folder = platform::dirName(path);
    EXPECT_TRUE(eventually(
        [&] { return platform::processRunningInDirectory(folder, {"LauncherUpdater.exe"}); }));
  }
  ~RunningOldUpdater() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)platform::Process(pid_).wait();
      pid_ = -1;
    }
  }

 private:
  int pid_ = -1;
};

TEST_F(OldLayoutCleanup, WaitsForTheOldJobJournalAndUpdaterThenRemovesTheOldLayout) {
  using Hold = std::function<std::function<void()>()>;
  const std::pair<const char*, Hold> blockers[] = {
      {"job",
       [this]() -> std::function<void()> {
         const std::string job = selfupdate::JobPath(h.launcherRoot());
         writeFile(job, "pending");
         return [job] { (void)platform::removeFile(job); };
       }},
      {"journal",
       [this]() -> std::function<void()> {
         const std::string journal =
             engine::launcherControlPath(h.launcherRoot(), {engine::kTransactionName});
         writeFile(journal, "{}");
         return [journal] { (void)platform::removeFile(journal); };
       }},
      {"updater process",
       [this]() -> std::function<void()> {
         auto updater = std::make_shared<RunningOldUpdater>(oldUpdater());
         return [updater] { updater->stop(); };
       }},
  };
  h.backend->setSelfUpdateVerified();
  for (const auto& [name, hold] : blockers) {
    SetUp();
    auto release = hold();
    h.backend->cleanupOldLauncherLayout();
    // The background task keeps checking but deletes nothing while the old layout is busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(platform::exists(oldUpdater())) << name;
    EXPECT_TRUE(platform::exists(oldMetadata())) << name;

    release();
    EXPECT_TRUE(eventually([&] { return oldLayoutGone(); })) << name;
    EXPECT_EQ(listing(h.launcherRoot()), (V{"Sorn-MMO.exe", "SornMMO"})) << name;
    EXPECT_EQ(h.backend->GetState().Warning, "") << name;
  }
}

TEST_F(OldLayoutCleanup, ProblemsBecomeTheWarning) {
  h.backend->setSelfUpdateVerified();
  engine::ScopedFileOpHook hook([this](engine::FileOp op, const std::string& path) -> Result<void> {
    if (op == engine::FileOp::Remove && path.starts_with(oldMetadata()))
      return fail(Error("busy", Errc::PermissionDenied));
    return {};
  });
  h.backend->cleanupOldLauncherLayout();
  EXPECT_EQ(h.backend->GetState().Warning, "清理舊版更新狀態失敗：busy");
  EXPECT_FALSE(platform::exists(oldUpdater()));

  writeFile(oldUpdater() + "/inner", "x");
  h.backend->cleanupOldLauncherLayout();
  EXPECT_EQ(h.backend->GetState().Warning,
            "清理舊版更新器失敗：refusing to remove non-file launcher path: " + oldUpdater());
  EXPECT_TRUE(platform::exists(oldMetadata()));
}

TEST(OldLayoutCleanupTask, EndsWithTheBackendWithoutWaitingOutItsMinute) {
  Folders f;
  writeFile(f.old("LauncherUpdater.exe"), "old updater");
  writeFile(selfupdate::JobPath(f.launcher.path()), "pending");
  writeFile(engine::launcherControlPath(f.game, {engine::kLauncherStateName}), "{}");
  auto backend = NewLauncherBackend(f.launcher.path(), f.game, SkipSelfUpdateOnce::No);
  backend->setSelfUpdateVerified();
  backend->cleanupOldLauncherLayout();

  const auto start = std::chrono::steady_clock::now();
  backend.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Gone with the backend: the job's end is no longer noticed.
  ASSERT_TRUE(platform::removeFile(selfupdate::JobPath(f.launcher.path())));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(platform::exists(f.old("LauncherUpdater.exe")));
}

}  // namespace
}  // namespace sorn::backend
