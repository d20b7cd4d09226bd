// The self-update step of the update check against a self-update release on loopback: when it
// compares, what it downloads and replaces, the hand-over to the updater (a small script that
// records its command line), and its failures, seen through the state events and the files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "backend/backend_harness.h"
#include "backend/self_update.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/file_sharing.h"
#include "platform/files.h"
#include "selfupdate/files.h"

namespace sorn::backend {
namespace {

using testing::BackendHarness;
using testing::last;
using testing::statusRuns;
using V = std::vector<std::string>;

// Records its working folder and arguments, one a line.
const std::string kUpdaterScript =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$PWD\" \"$@\" > \"$PWD/updater-args.tmp\"\n"
    "mv \"$PWD/updater-args.tmp\" \"$PWD/updater-args\"\n";
const std::string kPublishedUpdater = kUpdaterScript + "# published\n";
const std::string kOldUpdater = kUpdaterScript + "# old\n";
const std::string kOldLauncher = "the running launcher";
const std::string kNewLauncher = "the published launcher, a little longer";
const std::string kSameVersion(kBuildVersion);

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override { h.publish(testing::standardRelease()); }

  // The two executables on disk; an empty text leaves that one missing.
  void install(const std::string& launcher, const std::string& updater) {
    if (!launcher.empty())
      sorn::testing::writeFile(selfupdate::LauncherPath(h.launcherRoot()), launcher);
    if (!updater.empty()) {
      sorn::testing::writeFile(updaterPath(), updater);
      ASSERT_EQ(::chmod(updaterPath().c_str(), 0755), 0);
    }
  }

  std::string updaterPath() const { return selfupdate::UpdaterPath(h.gameRoot()); }
  std::string jobPath() const { return selfupdate::JobPath(h.gameRoot()); }
  // The updater script's record of its command line, once it has run.
  V updaterArgs() {
    const std::string path = h.game("updater-args");
    for (int i = 0; i < 400 && !platform::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    V lines;
    std::string text = sorn::testing::readFile(path);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  // Waits for the shell to be asked to quit for the `n`th time.
  bool quitRequested(int n = 1) {
    for (int i = 0; i < 200 && h.sink->quitRequests() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return h.sink->quitRequests() == n;
  }

  std::string pid() const { return std::to_string(::getpid()); }

  BackendHarness h;
};

TEST_F(SelfUpdate, OlderPublishedLauncherIsNotCompared) {
  install("", "");  // nothing on disk would match
  auto states = h.checkForUpdates();
  EXPECT_EQ(statusRuns(states), (V{"self-update-checking", "checking", "available"}));
  EXPECT_EQ(h.server->requests("self-update/manifest.json"), 1);
  EXPECT_EQ(h.payloadRequests(), 0);
  EXPECT_FALSE(h.backend->selfUpdateVerified());
  const auto& first = states.front();
  EXPECT_EQ(first.Message, "正在檢查啟動器更新");
  EXPECT_FALSE(first.Ready || first.Cancellable || first.UpdateAvailable);
}

TEST_F(SelfUpdate, BothFilesCurrentGoesOnVerified) {
  install(kNewLauncher, kPublishedUpdater);
  h.publishSelfUpdate(kNewLauncher, kPublishedUpdater, kSameVersion);
  EXPECT_EQ(statusRuns(h.checkForUpdates()), (V{"self-update-checking", "checking", "available"}));
  EXPECT_EQ(h.payloadRequests(), 0);
  EXPECT_TRUE(h.backend->selfUpdateVerified());
}

// The same version with other bytes: the decision rests on the contents.
TEST_F(SelfUpdate, DifferingLauncherIsHandedToTheUpdater) {
  for (const std::string& onDisk : {kOldLauncher, std::string()}) {
    SCOPED_TRACE(onDisk.empty() ? "no launcher on disk" : "an older launcher on disk");
    (void)platform::removeFile(selfupdate::LauncherPath(h.launcherRoot()));
    (void)platform::removeFile(h.game("updater-args"));
    (void)platform::removeFile(jobPath());
    install(onDisk, kPublishedUpdater);
    const auto m = h.publishSelfUpdate(kNewLauncher, kPublishedUpdater, kSameVersion);
    const int sinkQuits = h.sink->quitRequests();
    const int gameManifests = h.server->requests("manifest.json");

    auto states = h.checkForUpdates();
    EXPECT_EQ(statusRuns(states),
              (V{"self-update-checking", "self-update-downloading", "self-update-restarting"}));
    const int64_t total = int64_t(kPublishedUpdater.size() + kNewLauncher.size());
    std::vector<LauncherState> downloading;
    for (const auto& s : states)
      if (s.Status == "self-update-downloading")
        downloading.push_back(s);
    ASSERT_FALSE(downloading.empty());
    EXPECT_EQ(downloading.front().Message, "正在下載啟動器更新");
    EXPECT_EQ(downloading.front().TotalFiles, 2);
    EXPECT_EQ(downloading.front().TotalBytes, total);
    EXPECT_EQ(downloading.front().CurrentFile, 0);
    // The updater comes first.
    auto firstDone = std::find_if(downloading.begin(), downloading.end(),
                                  [](const LauncherState& s) { return s.CurrentFile == 1; });
    ASSERT_NE(firstDone, downloading.end());
    EXPECT_EQ(firstDone->CompletedBytes, int64_t(kPublishedUpdater.size()));
    EXPECT_EQ(downloading.back().CurrentFile, 2);
    EXPECT_EQ(downloading.back().CompletedBytes, total);
    const auto s = last(states);
    EXPECT_EQ(s.Message, "正在重新啟動新版啟動器");
    EXPECT_EQ(s.TotalFiles + s.TotalBytes + s.CurrentFile + s.CompletedBytes, 0);
    EXPECT_FALSE(s.Cancellable);

    selfupdate::Job job;
    ASSERT_TRUE(selfupdate::ReadJSON(jobPath(), job));
    EXPECT_TRUE(isLowerHex(job.Session, 32)) << job.Session;
    EXPECT_EQ(job.Schema, 1);
    EXPECT_EQ(job.ParentPID, ::getpid());
    EXPECT_EQ(job.Phase, "staged");
    EXPECT_EQ(job.Manifest, m);
    EXPECT_EQ(sorn::testing::readFile(jobPath()).find("candidatePID"), std::string::npos);
    EXPECT_EQ(sorn::testing::readFile(
                  selfupdate::CandidatePath(h.gameRoot(), selfupdate::kLauncherFileName)),
              kNewLauncher);
    EXPECT_EQ(sorn::testing::readFile(updaterPath()), kPublishedUpdater);

    EXPECT_EQ(updaterArgs(),
              (V{h.gameRoot(), "--apply", "--session=" + job.Session, "--parent-pid=" + pid()}));
    EXPECT_TRUE(quitRequested(sinkQuits + 1));
    EXPECT_EQ(h.server->requests("manifest.json"), gameManifests);  // no game check
    EXPECT_FALSE(h.backend->selfUpdateVerified());
    h.sink->clear();
  }
}

TEST_F(SelfUpdate, OnlyTheUpdaterIsReplacedInPlace) {
  install(kNewLauncher, kOldUpdater);
  h.publishSelfUpdate(kNewLauncher, kPublishedUpdater, kSameVersion);
  auto states = h.checkForUpdates();
  EXPECT_EQ(statusRuns(states),
            (V{"self-update-checking", "self-update-downloading", "checking", "available"}));
  for (const auto& s : states) {
    if (s.Status == "self-update-downloading") {
      EXPECT_EQ(s.TotalFiles, 1);
    }
  }
  EXPECT_EQ(sorn::testing::readFile(updaterPath()), kPublishedUpdater);
  auto info = platform::stat(updaterPath());
  ASSERT_TRUE(info);
  EXPECT_FALSE(platform::exists(selfupdate::Root(h.gameRoot()) + "/candidate"));
  EXPECT_FALSE(platform::exists(jobPath()));
  EXPECT_TRUE(h.backend->selfUpdateVerified());
  EXPECT_EQ(h.sink->quitRequests(), 0);
  EXPECT_EQ(::access(updaterPath().c_str(), X_OK), 0);
}

TEST_F(SelfUpdate, FailedRecordKeepsTheLauncherUntilAnotherIsPublished) {
  install(kOldLauncher, kPublishedUpdater);
  const auto m = h.publishSelfUpdate(kNewLauncher, kPublishedUpdater, kSameVersion);
  std::string upper = m.Launcher.SHA256;
  for (char& c : upper)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string failedPath = selfupdate::FailedPath(h.gameRoot());
  ASSERT_TRUE(selfupdate::WriteJSON(failedPath, selfupdate::FailedUpdate{1, upper, "v", "e", {}}));

  auto states = h.checkForUpdates();
  EXPECT_EQ(statusRuns(states), (V{"self-update-checking", "checking", "available"}));
  EXPECT_EQ(last(states).Warning,
            "此啟動器版本先前啟動失敗，已保留目前可用版本；發布新版本後會自動重試。");
  EXPECT_EQ(h.payloadRequests(), 0);
  EXPECT_TRUE(platform::exists(failedPath));
  EXPECT_FALSE(h.backend->selfUpdateVerified());

  // Another launcher is published: the record goes and the update runs.
  h.publishSelfUpdate(kNewLauncher + "!", kPublishedUpdater, kSameVersion);
  states = h.checkForUpdates();
  EXPECT_EQ(last(states).Status, "self-update-restarting");
  EXPECT_EQ(last(states).Warning, "");
  EXPECT_FALSE(platform::exists(failedPath));
  EXPECT_TRUE(platform::exists(jobPath()));
}

// An update the updater could not apply for a passing reason waits half an hour: the launcher
// it started again goes on without handing over (no restart loop), and then the update runs.
TEST_F(SelfUpdate, RetryRecordHoldsTheUpdateBackForAWhile) {
  install(kOldLauncher, kPublishedUpdater);
  const auto m = h.publishSelfUpdate(kNewLauncher, kPublishedUpdater, kSameVersion);
  const std::string retryPath = selfupdate::RetryPath(h.gameRoot());
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::string sha256;
    std::chrono::system_clock::time_point at;
    bool heldBack;
  };
  for (const Case& c :
       {Case{"recent", m.Launcher.SHA256, now - std::chrono::minutes(29), true},
        Case{"over", m.Launcher.SHA256, now - std::chrono::minutes(31), false},
        Case{"another launcher", std::string(64, 'a'), now, false},
        Case{"clock set back", m.Launcher.SHA256, now + std::chrono::hours(2), false}}) {
    SCOPED_TRACE(c.name);
    (void)platform::removeFile(jobPath());
    ASSERT_TRUE(
        selfupdate::WriteJSON(retryPath, selfupdate::FailedUpdate{1, c.sha256, "v", "busy", c.at}));
    const auto s = last(h.checkForUpdates());
    if (c.heldBack) {
      EXPECT_EQ(s.Status, "available");
      EXPECT_EQ(s.Warning, "");
      EXPECT_FALSE(h.backend->selfUpdateVerified());
      EXPECT_TRUE(platform::exists(retryPath));
      EXPECT_FALSE(platform::exists(jobPath()));
    } else {
      EXPECT_EQ(s.Status, "self-update-restarting");
      EXPECT_FALSE(platform::exists(retryPath));
      EXPECT_TRUE(platform::exists(jobPath()));
    }
  }
}

TEST_F(SelfUpdate, WaitingJobIsResumedWithoutFetching) {
  install(kNewLauncher, kPublishedUpdater);
  const auto m = h.publishSelfUpdate(kNewLauncher, kPublishedUpdater, kSameVersion);
  const std::string session = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(selfupdate::WriteJSON(
      jobPath(),
      selfupdate::Job{1, session, 1, 4242, "replaced", std::chrono::system_clock::now(), m}));

  auto states = h.checkForUpdates();
  EXPECT_EQ(statusRuns(states), (V{"self-update-restarting"}));
  EXPECT_EQ(h.server->requests("self-update/manifest.json"), 0);
  selfupdate::Job job;
  ASSERT_TRUE(selfupdate::ReadJSON(jobPath(), job));
  EXPECT_EQ(job.ParentPID, ::getpid());
  EXPECT_EQ(job.CandidatePID, 0);
  EXPECT_EQ(job.Phase, "replaced");
  EXPECT_EQ(job.Session, session);
  EXPECT_EQ(sorn::testing::readFile(jobPath()).find("candidatePID"), std::string::npos);
  EXPECT_EQ(updaterArgs(),
            (V{h.gameRoot(), "--apply", "--session=" + session, "--parent-pid=" + pid()}));
  EXPECT_TRUE(quitRequested());

  // An updater on disk that is not the job's is never started.
  (void)platform::removeFile(h.game("updater-args"));
  install("", kOldUpdater);
  auto s = last(h.checkForUpdates());
  EXPECT_EQ(s.Status, "self-update-error");
  EXPECT_EQ(s.Error, "file verification failed: LauncherUpdater.exe");
}

TEST_F(SelfUpdate, InvalidJobFailsEveryCheck) {
  const auto m = h.publishSelfUpdate(kNewLauncher, kPublishedUpdater, kSameVersion);
  ASSERT_TRUE(selfupdate::WriteJSON(
      jobPath(), selfupdate::Job{1, "0123456789abcdef0123456789abcdef", 1, 0, "done", {}, m}));
  const std::string before = sorn::testing::readFile(jobPath());
  for (int i = 0; i < 2; ++i) {
    auto states = h.checkForUpdates();
    EXPECT_EQ(statusRuns(states), (V{"self-update-error"}));
    EXPECT_EQ(last(states).Message, "啟動器更新檢查失敗");
    EXPECT_EQ(last(states).Error, "self-update job metadata is invalid");
  }
  EXPECT_EQ(sorn::testing::readFile(jobPath()), before);
  EXPECT_EQ(h.server->requests("self-update/manifest.json"), 0);
}

TEST_F(SelfUpdate, DownloadFailuresLeaveNoPartialFile) {
  install(kOldLauncher, kPublishedUpdater);
  const auto m = h.publishSelfUpdate(kNewLauncher, kPublishedUpdater, kSameVersion);
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"one byte longer", 200, kNewLauncher + "x", "啟動器更新檔案大小超出 manifest"},
           {"one byte shorter", 200, kNewLauncher.substr(1), "啟動器更新檔案大小不符"},
           {"not found", 404, "", "下載 Sorn-MMO.exe 回傳 HTTP 404"},
           {"same size, other bytes", 200, "X" + kNewLauncher.substr(1),
            "file verification failed: Sorn-MMO.exe"},
       }) {
    SCOPED_TRACE(c.name);
    h.server->setHook([&](const httplib::Request& req, httplib::Response& res) {
      if (h.server->relativePath(req) != m.Launcher.Path)
        return false;
      res.status = c.status;
      res.set_content(c.body, "application/octet-stream");
      return true;
    });
    auto s = last(h.checkForUpdates());
    EXPECT_EQ(s.Status, "self-update-error");
    EXPECT_EQ(s.Error, c.error);
    const std::string candidate =
        selfupdate::CandidatePath(h.gameRoot(), selfupdate::kLauncherFileName);
    EXPECT_FALSE(platform::exists(candidate + ".part"));
    EXPECT_FALSE(platform::exists(jobPath()));
  }
  EXPECT_EQ(h.sink->quitRequests(), 0);
}

TEST_F(SelfUpdate, DevelopmentFlagSkipsOnlyTheFirstCheck) {
  h.backend = NewLauncherBackend(
      h.launcherRoot(), h.gameRoot(), SkipSelfUpdateOnce::Yes, [this]() -> Result<BackendConfig> {
        return BackendConfig{.Endpoint = h.endpoint, .PublicKey = h.key.publicKey};
      });
  h.backend->Startup(h.sink, Context::background());
  EXPECT_EQ(statusRuns(h.checkForUpdates()), (V{"checking", "available"}));
  EXPECT_EQ(h.server->requests("self-update/manifest.json"), 0);
  EXPECT_EQ(statusRuns(h.checkForUpdates()), (V{"self-update-checking", "checking", "available"}));
  EXPECT_EQ(h.server->requests("self-update/manifest.json"), 1);
}

TEST_F(SelfUpdate, ManifestRequestAndDecoding) {
  const auto m = h.publishSelfUpdate(kNewLauncher, kPublishedUpdater, kSameVersion);
  const std::string published = h.server->fileBytes("self-update/manifest.json");
  std::string upperKeys = published;
  for (const char* key : {"\"schema\"", "\"launcher\"", "\"sha256\""}) {
    std::string k = key;
    for (size_t at = upperKeys.find(k); at != std::string::npos; at = upperKeys.find(k, at + 1))
      for (size_t i = 1; i + 1 < k.size(); ++i)
        upperKeys[at + i] = char(std::toupper(static_cast<unsigned char>(upperKeys[at + i])));
  }
  const std::string padding(130 * 1024, ' ');
  std::string padded = published;
  padded.insert(1, "\"note\": \"" + std::string(130 * 1024, 'x') + "\",");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // "" for a manifest equal to the published one
  };
  for (const Case& c : std::vector<Case>{
           {"as published", 200, published, ""},
           {"keys in capitals", 200, upperKeys, ""},
           {"anything after the first value", 200, published + padding + "not json", ""},
           {"first value beyond 128 KiB", 200, padded, "?"},
           {"server error", 503, published, "啟動器更新資訊回傳 HTTP 503"},
       }) {
    SCOPED_TRACE(c.name);
    h.server->setHook([&](const httplib::Request& req, httplib::Response& res) {
      if (h.server->relativePath(req) != "self-update/manifest.json")
        return false;
      res.status = c.status;
      res.set_content(c.body, "application/json");
      return true;
    });
    auto got = fetchSelfUpdateManifest(Context::background(), h.endpoint);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, m);
    } else {
      ASSERT_FALSE(got);
      if (c.error != "?") {
        EXPECT_EQ(got.error().text(), c.error);
      }
    }
  }

  h.server.reset();  // nothing listens there now
  auto unreachable = fetchSelfUpdateManifest(Context::background(), h.endpoint);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text().rfind("無法取得啟動器更新資訊：Get \"", 0), 0u)
      << unreachable.error().text();

  auto cancelled = Context::withCancel(Context::background());
  cancelled->cancel();
  auto stopped = fetchSelfUpdateManifest(cancelled, h.endpoint);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(Errc::Canceled));
}

// At the start of a windowed run: a new launcher in place that never confirmed goes back to
// the updater; an update that is over leaves nothing behind; anything else stays.
TEST_F(SelfUpdate, UnconfirmedNewLauncherIsHandedBackAtStart) {
  const auto m = h.publishSelfUpdate(kNewLauncher, kPublishedUpdater, kSameVersion);
  const std::string session = "0123456789abcdef0123456789abcdef";
  const std::string root = h.gameRoot();
  const ConfigSource config = [&]() -> Result<BackendConfig> {
    return BackendConfig{.Endpoint = h.endpoint, .PublicKey = h.key.publicKey};
  };
  struct Case {
    std::string name;
    std::string inPlace;
    std::string runtimeSession;
    bool marker;
    bool lockHeld;
    bool handedBack;
    bool recordLeft;
  };
  for (const Case& c : {
           Case{"unconfirmed new launcher", kNewLauncher, "", false, false, true, true},
           Case{"started for the session", kNewLauncher, session, false, false, false, true},
           Case{"confirmed", kNewLauncher, "", true, false, false, false},
           Case{"confirmed, an updater at work", kNewLauncher, "", true, true, false, true},
           Case{"previous one back", kOldLauncher, "", false, false, false, false},
           Case{"another launcher", "a launcher of the player's", "", false, false, false, true},
       }) {
    SCOPED_TRACE(c.name);
    (void)platform::removeFile(h.game("updater-args"));
    install(c.inPlace, kPublishedUpdater);
    sorn::testing::writeFile(selfupdate::PreviousPath(root), kOldLauncher);
    const selfupdate::AppliedUpdate applied{
        .Schema = 1,
        .Session = session,
        .Phase = "started",
        .PreviousSize = int64_t(kOldLauncher.size()),
        .PreviousSHA256 = crypto::sha256Hex(kOldLauncher),
        .Manifest = m,
    };
    ASSERT_TRUE(selfupdate::WriteJSON(selfupdate::AppliedPath(root), applied));
    if (c.marker) {
      ASSERT_TRUE(selfupdate::ConfirmReady(root, session, m.Launcher.SHA256));
    }
    std::optional<platform::FileLock> held;
    if (c.lockHeld)
      held = std::move(*platform::FileLock::acquire(selfupdate::LockPath(root), {}));

    auto handed = resumeAppliedUpdate(h.launcherRoot(), {c.runtimeSession, ""}, config);
    ASSERT_TRUE(handed) << handed.error().text();
    EXPECT_EQ(*handed, c.handedBack);
    if (c.handedBack) {
      EXPECT_EQ(updaterArgs(),
                (V{root, "--apply", "--session=" + session, "--parent-pid=" + pid()}));
    }
    EXPECT_EQ(platform::exists(selfupdate::AppliedPath(root)), c.recordLeft);
    EXPECT_EQ(platform::exists(selfupdate::PreviousPath(root)), c.recordLeft);
    if (!c.recordLeft) {
      EXPECT_FALSE(platform::exists(platform::dirName(selfupdate::ReadyPath(root, session))));
      EXPECT_FALSE(platform::exists(platform::dirName(selfupdate::PreviousPath(root))));
    }
  }

  // Without a record, what an updater ended in its clean-up left goes too.
  sorn::testing::writeFile(selfupdate::PreviousPath(root), kOldLauncher);
  (void)platform::removeFile(selfupdate::AppliedPath(root));
  auto handed = resumeAppliedUpdate(h.launcherRoot(), {}, config);
  ASSERT_TRUE(handed) << handed.error().text();
  EXPECT_FALSE(*handed);
  EXPECT_FALSE(platform::exists(platform::dirName(selfupdate::PreviousPath(root))));
}

// A launcher the updater started writes its ready marker beside the launcher executable only
// for the old layout's job that names its session and launcher digest; else in the game folder.
TEST(ConfirmLauncherReady, MarkerFolderFollowsTheOldLayoutJob) {
  const std::string a(32, 'a'), c(32, 'c'), b(64, 'b'), d(64, 'd');
  struct Case {
    const char* name;
    std::string jobSession, jobSHA256;  // no job when empty
    bool besideLauncher;
  };
  const Case cases[] = {
      {"old job of this session and digest", a, "BBBB" + b.substr(4), true},
      {"old job of another session", c, b, false},
      {"old job of another launcher", a, d, false},
      {"no old job", "", "", false},
  };
  for (const auto& k : cases) {
    sorn::testing::TempDir launcher;
    if (!k.jobSession.empty()) {
      selfupdate::Job job{.Schema = 1, .Session = k.jobSession, .ParentPID = 1, .Phase = "staged"};
      job.Manifest.Launcher.SHA256 = k.jobSHA256;
      ASSERT_TRUE(selfupdate::WriteJSON(selfupdate::JobPath(launcher.path()), job));
    }
    auto ready = confirmLauncherReady(launcher.path(), a, b);
    ASSERT_TRUE(ready) << k.name << ": " << ready.error().text();
    const std::string beside = selfupdate::ReadyPath(launcher.path(), a);
    const std::string nested = selfupdate::ReadyPath(launcher / "SornMMO", a);
    EXPECT_EQ(platform::exists(beside), k.besideLauncher) << k.name;
    EXPECT_EQ(platform::exists(nested), !k.besideLauncher) << k.name;
  }

  sorn::testing::TempDir launcher;
  EXPECT_TRUE(confirmLauncherReady(launcher.path(), "", ""));
  EXPECT_FALSE(platform::exists(launcher / "SornMMO"));
  auto half = confirmLauncherReady(launcher.path(), a, "");
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().text(), "self-update ready context is invalid");
}

}  // namespace
}  // namespace sorn::backend
