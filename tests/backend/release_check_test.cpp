// The update check against a signed release on loopback: its four outcomes, the record sync,
// the guards and the failures, seen through the recorded events and the files on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <latch>

#include "backend/backend_harness.h"
#include "engine/fileops.h"
#include "engine/metadata.h"
#include "platform/files.h"
#include "release/fetch.h"

namespace sorn::backend {
namespace {

using testing::BackendHarness;
using testing::last;
using testing::statusRuns;
using V = std::vector<std::string>;

TEST(ClientInstalled, OnlyAFileNamedGameCounts) {
  sorn::testing::TempDir dir;
  EXPECT_FALSE(clientInstalled(dir / "missing"));
  EXPECT_FALSE(clientInstalled(dir.path()));
  ASSERT_TRUE(platform::makeDirs(dir / "game"));
  EXPECT_FALSE(clientInstalled(dir.path()));
  sorn::testing::TempDir other;
  sorn::testing::writeFile(other / "game", "");
  EXPECT_TRUE(clientInstalled(other.path()));
  sorn::testing::TempDir third;
  sorn::testing::writeFile(third / "game.exe", "");
  EXPECT_FALSE(clientInstalled(third.path()));
}

TEST(ReleaseCheck, EmptyGameFolderIsAvailable) {
  BackendHarness h;
  h.publish(testing::standardRelease());
  auto states = h.checkForUpdates();
  EXPECT_EQ(statusRuns(states), (V{"self-update-checking", "checking", "available"}));
  auto s = h.backend->GetState();
  EXPECT_EQ(s.Status, "available");
  EXPECT_EQ(s.Message, "尚未安裝遊戲");
  EXPECT_FALSE(s.Installed);
  EXPECT_EQ(s.Version, "");
  EXPECT_EQ(launcherStateJson(s).find("\"version\""), std::string::npos);
  EXPECT_EQ(h.payloadRequests(), 0);
  EXPECT_FALSE(platform::exists(h.gameRoot()));
}

TEST(ReleaseCheck, OutcomesAfterAnInstall) {
  BackendHarness h;
  h.publish(testing::standardRelease("1.0.0"));
  ASSERT_EQ(last(h.installOrUpdate()).Status, "ready");

  // Up to date: scanned (nothing needs hashing on a trusted install), no download, no write.
  auto stateBefore = sorn::testing::readFile(h.metadata("state.json"));
  int payloads = h.payloadRequests();
  auto states = h.checkForUpdates();
  EXPECT_EQ(statusRuns(states), (V{"self-update-checking", "checking", "scanning", "ready"}));
  auto s = last(states);
  EXPECT_EQ(s.Message, "遊戲已是最新版本");
  EXPECT_EQ(s.Version, "1.0.0");
  EXPECT_TRUE(s.Ready && s.Installed);
  EXPECT_FALSE(s.UpdateAvailable || s.Cancellable);
  EXPECT_EQ(h.payloadRequests(), payloads);
  EXPECT_EQ(sorn::testing::readFile(h.metadata("state.json")), stateBefore);

  // A release that changes one file.
  auto draft = testing::standardRelease("1.1.0");
  draft.files[1].content = std::string(5000, 'b');
  h.publish(draft);
  s = last(h.checkForUpdates());
  EXPECT_EQ(s.Status, "update");
  EXPECT_EQ(s.Message, "有可用的遊戲更新");
  EXPECT_EQ(s.Version, "1.1.0");
  EXPECT_TRUE(s.UpdateAvailable && s.Installed);
  EXPECT_FALSE(s.Ready || s.Cancellable);
  EXPECT_EQ(h.payloadRequests(), payloads);

  // The same with the client running from the game folder; an install is then refused after
  // the manifest and before any file changes.
  testing::RunningGame game(h.gameRoot());
  s = last(h.checkForUpdates());
  EXPECT_EQ(s.Status, "update-blocked");
  EXPECT_EQ(s.Message, "已有遊戲執行中，請關閉所有遊戲後更新");
  EXPECT_TRUE(s.UpdateAvailable);
  EXPECT_FALSE(s.Ready);

  auto dataBefore = sorn::testing::readFile(h.game("data/a.txt"));
  auto manifestBefore = sorn::testing::readFile(h.metadata("installed-manifest.json"));
  int manifests = h.server->requests("manifest.json");
  states = h.installOrUpdate();
  s = last(states);
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Message, "啟動器作業失敗");
  EXPECT_EQ(s.Error, "請先關閉遊戲，再執行更新");
  EXPECT_EQ(statusRuns(states), (V{"checking", "error"}));
  EXPECT_EQ(h.server->requests("manifest.json"), manifests + 1);
  EXPECT_EQ(h.payloadRequests(), payloads);
  EXPECT_EQ(sorn::testing::readFile(h.game("data/a.txt")), dataBefore);
  EXPECT_EQ(sorn::testing::readFile(h.metadata("state.json")), stateBefore);
  EXPECT_EQ(sorn::testing::readFile(h.metadata("installed-manifest.json")), manifestBefore);
  EXPECT_FALSE(platform::exists(h.metadata("staging")));
}

TEST(ReleaseCheck, MetadataOnlyReleaseRewritesTheRecordsWithoutDownloading) {
  BackendHarness h;
  h.publish(testing::standardRelease("1.0.0"));
  ASSERT_EQ(last(h.installOrUpdate()).Status, "ready");
  int payloads = h.payloadRequests();

  auto next = h.publish(testing::standardRelease("1.0.1"));

  // A record commit that fails is reported with its cause, and leaves the old records.
  auto recordsBefore = V{sorn::testing::readFile(h.metadata("state.json")),
                         sorn::testing::readFile(h.metadata("installed-manifest.json"))};
  {
    engine::ScopedFileOpHook hook([&](engine::FileOp op, const std::string& path) -> Result<void> {
      if (op == engine::FileOp::WriteFile &&
          path == engine::launcherControlPath(h.gameRoot(), {"installed-manifest.json"}) +
                      ".launcher-new")
        return std::unexpected(Error("disk full"));
      return {};
    });
    auto failed = last(h.checkForUpdates());
    EXPECT_EQ(failed.Status, "error");
    EXPECT_EQ(failed.Error.rfind("同步遊戲發布資訊失敗：", 0), 0u) << failed.Error;
    EXPECT_NE(failed.Error.find("disk full"), std::string::npos) << failed.Error;
  }
  EXPECT_EQ((V{sorn::testing::readFile(h.metadata("state.json")),
               sorn::testing::readFile(h.metadata("installed-manifest.json"))}),
            recordsBefore);

  auto s = last(h.checkForUpdates());
  EXPECT_EQ(s.Status, "ready");
  EXPECT_EQ(s.Message, "遊戲已是最新版本");
  EXPECT_EQ(s.Version, "1.0.1");
  EXPECT_FALSE(s.UpdateAvailable);
  EXPECT_EQ(h.payloadRequests(), payloads);

  auto state = engine::readInstallState(h.gameRoot());
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->Version, "1.0.1");
  EXPECT_EQ(state->ManifestSignature, next.manifest.Signature.Value);
  EXPECT_EQ(state->Endpoint, h.endpoint);
  auto installed = engine::readInstalledLauncherManifest(h.gameRoot());
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, next.manifest);
  EXPECT_FALSE(platform::exists(h.metadata("transaction.json")));

  // Now current: a second check writes nothing.
  auto stateBytes = sorn::testing::readFile(h.metadata("state.json"));
  EXPECT_EQ(last(h.checkForUpdates()).Status, "ready");
  EXPECT_EQ(sorn::testing::readFile(h.metadata("state.json")), stateBytes);
}

TEST(ReleaseCheck, LaunchFastPathOnlyWithTheExecutableOfTheRightSize) {
  BackendHarness h;
  h.publish(testing::standardRelease());
  ASSERT_EQ(last(h.installOrUpdate()).Status, "ready");

  auto runCheck = [&] {
    h.sink->clear();
    auto r = h.backend->checkGameRelease(Context::background(), ReleaseCheckFor::Launch);
    EXPECT_TRUE(r) << r.error().text();
    return std::pair{r ? r->ready : false, statusRuns(h.sink->states())};
  };
  // No file is looked at: not even a scan phase.
  EXPECT_EQ(runCheck(), (std::pair{true, V{"checking", "ready"}}));

  // A client of another size falls back to the full comparison.
  sorn::testing::writeFile(h.game("game"), "short");
  EXPECT_EQ(runCheck(), (std::pair{false, V{"checking", "scanning", "update"}}));
}

TEST(ReleaseCheck, CancelDuringScanningIsReportedAsACancelledCheck) {
  BackendHarness h;
  h.publish(testing::standardRelease());
  ASSERT_EQ(last(h.installOrUpdate()).Status, "ready");
  // Untrusted records: every file is hashed, so the scan can be caught in the middle.
  ASSERT_TRUE(platform::removeFile(h.metadata("state.json")));

  std::latch hashing(1);
  std::latch cancelled(1);
  engine::ScopedFileOpHook hook([&](engine::FileOp op, const std::string& path) -> Result<void> {
    if (op == engine::FileOp::Read && path == platform::nativeJoin(h.gameRoot(), "game")) {
      hashing.count_down();
      cancelled.wait();
    }
    return {};
  });
  h.sink->clear();
  ASSERT_TRUE(h.backend->CheckForUpdates());
  hashing.wait();
  EXPECT_EQ(h.backend->GetState().Status, "scanning");
  h.backend->CancelOperation();
  cancelled.count_down();
  h.backend->waitIdle();

  auto s = h.backend->GetState();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Error, "更新檢查已取消");
  EXPECT_FALSE(s.Cancellable || s.Ready);
}

// Only the file phase of an install turns a cancellation into its own text; a cancelled
// manifest request keeps the request's error there, while the check always calls it cancelled.
TEST(ReleaseCheck, CancelDuringTheManifestRequest) {
  struct Case {
    const char* name;
    Result<void> (LauncherBackend::*start)();
  };
  for (Case c : {Case{"check", &LauncherBackend::CheckForUpdates},
                 Case{"install", &LauncherBackend::InstallOrUpdate}}) {
    SCOPED_TRACE(c.name);
    BackendHarness h;
    h.publish(testing::standardRelease());
    std::latch requested(1);
    h.server->setHook([&](const httplib::Request& req, httplib::Response& res) {
      if (h.server->relativePath(req) != "manifest.json")
        return false;
      h.server->stallAfter(res, h.server->fileBytes("manifest.json"), 10);
      requested.count_down();
      return true;
    });
    h.sink->clear();
    ASSERT_TRUE((h.backend.get()->*c.start)());
    requested.wait();
    h.backend->CancelOperation();
    ASSERT_TRUE(h.endsInErrorPromptly());

    auto s = h.backend->GetState();
    EXPECT_EQ(s.Status, "error");
    if (c.start == &LauncherBackend::CheckForUpdates) {
      EXPECT_EQ(s.Error, "更新檢查已取消");
    } else {
      EXPECT_EQ(s.Error.rfind("Get \"" + h.endpoint + "/manifest.json\"", 0), 0u) << s.Error;
      EXPECT_NE(s.Error.find("context canceled"), std::string::npos) << s.Error;
    }
    EXPECT_FALSE(platform::exists(h.gameRoot()));
  }
}

TEST(ReleaseCheck, PendingJournalWithTheGameRunningIsRefusedAndKept) {
  BackendHarness h;
  h.publish(testing::standardRelease());
  ASSERT_EQ(last(h.installOrUpdate()).Status, "ready");
  sorn::testing::writeFile(h.metadata("transaction.json"), "{}");
  testing::RunningGame game(h.gameRoot());

  for (auto start : {&LauncherBackend::CheckForUpdates, &LauncherBackend::InstallOrUpdate,
                     &LauncherBackend::RepairClient}) {
    auto s = last(h.run([&] { return (h.backend.get()->*start)(); }));
    EXPECT_EQ(s.Status, "error");
    EXPECT_EQ(s.Error, "請先關閉遊戲，再復原未完成的更新");
    EXPECT_EQ(sorn::testing::readFile(h.metadata("transaction.json")), "{}");
  }
  EXPECT_EQ(h.server->requests("manifest.json"), 1);
}

TEST(ReleaseCheck, FetchFailuresEndInErrorWithTheFetchText) {
  auto other = sorn::testing::makeTestKey();
  struct Case {
    const char* name;
    bool unreachable;
  };
  for (Case c : {Case{"unreachable", true}, Case{"other key", false}}) {
    SCOPED_TRACE(c.name);
    BackendHarness h;
    h.publish(testing::standardRelease(), other);
    if (c.unreachable) {
      h.endpoint = h.server->endpoint();
      h.server.reset();  // the port is closed now
    }
    auto expected =
        release::fetchLauncherManifest(Context::background(), h.endpoint, h.key.publicKey);
    ASSERT_FALSE(expected);
    // A transport failure's text carries the time the connection attempt took.
    auto sameText = [&](const std::string& text) {
      if (!c.unreachable)
        return text == expected.error().text();
      return text.rfind("Get \"" + h.endpoint + "/manifest.json\": ", 0) == 0;
    };

    for (auto start : {&LauncherBackend::CheckForUpdates, &LauncherBackend::InstallOrUpdate}) {
      auto s = last(h.run([&] { return (h.backend.get()->*start)(); }));
      EXPECT_FALSE(s.Ready || s.Cancellable);
      // The check asks for the self-update manifest first.
      if (c.unreachable && start == &LauncherBackend::CheckForUpdates) {
        EXPECT_EQ(s.Status, "self-update-error");
        EXPECT_EQ(s.Error.rfind("無法取得啟動器更新資訊：Get \"" + h.endpoint +
                                    "/self-update/manifest.json\": ",
                                0),
                  0u)
            << s.Error;
        continue;
      }
      EXPECT_EQ(s.Status, "error");
      EXPECT_EQ(s.Message, "啟動器作業失敗");
      EXPECT_TRUE(sameText(s.Error)) << s.Error << "\n" << expected.error().text();
    }
    EXPECT_FALSE(platform::exists(h.gameRoot() + "/.launcher/state.json"));
  }
}

}  // namespace
}  // namespace sorn::backend
