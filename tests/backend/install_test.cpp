// Install, update and repair through the public entry points against a signed release on
// loopback: phases and counters in the recorded events, and the files on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <latch>

#include "backend/backend_harness.h"
#include "engine/metadata.h"
#include "platform/files.h"

namespace sorn::backend {
namespace {

using testing::BackendHarness;
using testing::last;
using testing::statusRuns;
using V = std::vector<std::string>;

// The furthest state of a phase. Workers' events may arrive out of order, so the last event
// of a phase need not carry its highest count.
LauncherState lastOf(const std::vector<LauncherState>& states, const std::string& status) {
  const LauncherState* best = nullptr;
  for (const auto& s : states)
    if (s.Status == status && (!best || s.CurrentFile >= best->CurrentFile))
      best = &s;
  EXPECT_NE(best, nullptr) << status;
  return best ? *best : LauncherState{};
}

TEST(Install, FreshInstallIntoAnEmptyLauncherFolder) {
  BackendHarness h;
  auto rel = h.publish(testing::standardRelease("1.0.0"));
  auto states = h.installOrUpdate();

  EXPECT_EQ(statusRuns(states),
            (V{"checking", "scanning", "downloading", "verifying", "committing", "ready"}));
  auto s = last(states);
  EXPECT_EQ(s.Message, "遊戲已準備完成");
  EXPECT_EQ(s.Version, "1.0.0");
  EXPECT_EQ(s.Error, "");
  EXPECT_TRUE(s.Ready && s.Installed);
  EXPECT_FALSE(s.UpdateAvailable || s.Cancellable);

  EXPECT_EQ(states.front().Message, "正在檢查啟動器發布版本");
  EXPECT_TRUE(states.front().Cancellable);
  // Three files and one default, each phase counted to its end.
  std::vector<release::launcherFile> all = rel.manifest.files();
  all.push_back(rel.manifest.defaults()[0]);
  int64_t payloadBytes = 0, fileBytes = 0;
  for (const auto& f : all) {
    payloadBytes += f.Download.Size;
    fileBytes += f.Size;
  }
  auto downloading = lastOf(states, "downloading");
  EXPECT_EQ(downloading.Message, "正在下載與解壓遊戲內容");
  EXPECT_EQ(downloading.CurrentFile, 4);
  EXPECT_EQ(downloading.TotalFiles, 4);
  EXPECT_EQ(downloading.CompletedBytes, payloadBytes);
  EXPECT_EQ(downloading.TotalBytes, payloadBytes);
  EXPECT_TRUE(downloading.Cancellable);
  auto verifying = lastOf(states, "verifying");
  EXPECT_EQ(verifying.Message, "Verifying changed client files");
  EXPECT_EQ(verifying.CurrentFile, 4);
  EXPECT_EQ(verifying.CompletedBytes, fileBytes);
  EXPECT_EQ(verifying.TotalBytes, fileBytes);
  auto committing = lastOf(states, "committing");
  EXPECT_EQ(committing.Message, "Applying client update");
  EXPECT_EQ(committing.TotalFiles, 4);
  EXPECT_EQ(committing.TotalBytes, 0);
  EXPECT_FALSE(committing.Cancellable);
  EXPECT_EQ(lastOf(states, "scanning").Message, "Scanning client files");

  EXPECT_EQ(sorn::testing::readFile(h.game("game")), testing::clientProgram());
  EXPECT_EQ(sorn::testing::readFile(h.game("data/a.txt")), std::string(5000, 'a'));
  EXPECT_EQ(sorn::testing::readFile(h.game("kelv.ini")), "[video]\nwidth=1280\n");
  auto state = engine::readInstallState(h.gameRoot());
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->Version, "1.0.0");
  EXPECT_EQ(state->ManifestSignature, rel.manifest.Signature.Value);
  EXPECT_TRUE(platform::exists(h.metadata("installed-manifest.json")));
  for (auto scratch : {"staging", "rollback", "transaction.json"})
    EXPECT_FALSE(platform::exists(h.metadata(scratch))) << scratch;
  auto beside = platform::listDir(h.launcherRoot());
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, (V{"SornMMO"}));
}

TEST(Install, UpdateFetchesOnlyTheChangedFileAndKeepsThePlayersSettings) {
  BackendHarness h;
  h.publish(testing::standardRelease("1.0.0"));
  ASSERT_EQ(last(h.installOrUpdate()).Status, "ready");
  sorn::testing::writeFile(h.game("kelv.ini"), "[video]\nwidth=1920\n");

  auto draft = testing::standardRelease("1.1.0");
  draft.files[1].content = std::string(5000, 'c');
  draft.files.pop_back();  // data/b.bin leaves the release
  h.publish(draft);
  int payloads = h.payloadRequests();
  auto states = h.installOrUpdate();
  auto s = last(states);
  EXPECT_EQ(s.Status, "ready");
  EXPECT_EQ(s.Version, "1.1.0");
  EXPECT_EQ(h.payloadRequests(), payloads + 1);
  EXPECT_EQ(lastOf(states, "committing").TotalFiles, 2);  // one replaced, one removed
  EXPECT_EQ(sorn::testing::readFile(h.game("data/a.txt")), std::string(5000, 'c'));
  EXPECT_FALSE(platform::exists(h.game("data/b.bin")));
  EXPECT_EQ(sorn::testing::readFile(h.game("kelv.ini")), "[video]\nwidth=1920\n");
}

TEST(Repair, FindsADamagedFileOfTheSameSize) {
  BackendHarness h;
  h.publish(testing::standardRelease());
  ASSERT_EQ(last(h.installOrUpdate()).Status, "ready");
  sorn::testing::writeFile(h.game("data/b.bin"), "BRAVO BRAVO BRAVO");
  int payloads = h.payloadRequests();

  // The update check trusts the records and accepts the file by its size.
  EXPECT_EQ(last(h.checkForUpdates()).Status, "ready");

  auto states = h.repair();
  EXPECT_EQ(statusRuns(states),
            (V{"checking", "scanning", "downloading", "verifying", "committing", "ready"}));
  EXPECT_EQ(lastOf(states, "scanning").TotalFiles, 3);  // every file is hashed
  EXPECT_EQ(lastOf(states, "downloading").TotalFiles, 1);
  EXPECT_EQ(last(states).Message, "遊戲已準備完成");
  EXPECT_EQ(h.payloadRequests(), payloads + 1);
  EXPECT_EQ(sorn::testing::readFile(h.game("data/b.bin")), "bravo bravo bravo");
}

TEST(Repair, WithoutAClientIsRefusedBeforeAnyRequest) {
  BackendHarness h;
  h.publish(testing::standardRelease());
  auto states = h.repair();
  auto s = last(states);
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Message, "啟動器作業失敗");
  EXPECT_EQ(s.Error, "請先安裝遊戲，再執行修復");
  EXPECT_EQ(h.server->totalRequests(), 0);
  EXPECT_FALSE(platform::exists(h.gameRoot()));
}

TEST(Install, FailureDuringTheDownloadLeavesTheInstallationAsItWas) {
  struct Case {
    const char* name;
    bool cancel;  // else the server fails the payload
  };
  for (Case c : {Case{"cancelled", true}, Case{"server error", false}}) {
    SCOPED_TRACE(c.name);
    BackendHarness h;
    h.publish(testing::standardRelease("1.0.0"));
    ASSERT_EQ(last(h.installOrUpdate()).Status, "ready");
    auto draft = testing::standardRelease("1.1.0");
    draft.files[1].content = std::string(5000, 'c');
    draft.files[2].content = "charlie";
    h.publish(draft);

    auto snapshot = [&] {
      V bytes;
      for (auto rel : {"game", "data/a.txt", "data/b.bin", "kelv.ini"})
        bytes.push_back(sorn::testing::readFile(h.game(rel)));
      for (auto name : {"state.json", "installed-manifest.json"})
        bytes.push_back(sorn::testing::readFile(h.metadata(name)));
      return bytes;
    };
    auto before = snapshot();

    h.server->setHook([&](const httplib::Request& req, httplib::Response& res) {
      std::string rel = h.server->relativePath(req);
      if (rel.rfind("files/", 0) != 0)
        return false;
      if (c.cancel)
        h.server->stallAfter(res, h.server->fileBytes(rel), 10);
      else
        res.status = 500;
      return true;
    });
    h.sink->clear();
    ASSERT_TRUE(h.backend->InstallOrUpdate());
    if (c.cancel) {
      ASSERT_TRUE(
          h.sink->waitFor([](const LauncherState& s) { return s.Status == "downloading"; }));
      h.backend->CancelOperation();
    }
    ASSERT_TRUE(h.endsInErrorPromptly());

    auto s = h.backend->GetState();
    EXPECT_EQ(s.Status, "error");
    EXPECT_EQ(s.Message, "啟動器作業失敗");
    if (c.cancel)
      EXPECT_EQ(s.Error, "啟動器作業已取消");
    else
      EXPECT_NE(s.Error.find("500"), std::string::npos) << s.Error;
    EXPECT_FALSE(s.Cancellable || s.Ready);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(platform::exists(h.metadata("staging")));
    EXPECT_FALSE(platform::exists(h.metadata("transaction.json")));
  }
}

TEST(Install, SecondStartIsRefusedAndANewOneStartsOnceTheFirstEnds) {
  BackendHarness h;
  h.publish(testing::standardRelease());
  std::latch release(1);
  h.server->setHook([&](const httplib::Request& req, httplib::Response&) {
    if (h.server->relativePath(req) == "manifest.json")
      release.wait();
    return false;
  });

  h.sink->clear();
  ASSERT_TRUE(h.backend->InstallOrUpdate());
  for (auto refused : {h.backend->CheckForUpdates(), h.backend->InstallOrUpdate(),
                       h.backend->RepairClient(), h.backend->LaunchGame()}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "已有啟動器作業正在執行");
  }
  release.count_down();
  h.backend->waitIdle();
  auto states = h.sink->states();
  EXPECT_EQ(statusRuns(states),
            (V{"checking", "scanning", "downloading", "verifying", "committing", "ready"}));
  EXPECT_EQ(h.server->requests("manifest.json"), 1);

  EXPECT_EQ(last(h.checkForUpdates()).Status, "ready");
}

}  // namespace
}  // namespace sorn::backend
