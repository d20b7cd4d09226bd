// Install, update and repair through the public entry points against a signed release on
// loopback: phases and counters in the recorded events, and the files on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <mutex>

#include "backend/backend_harness.h"
#include "engine/metadata.h"
#include "engine/staging.h"
#include "platform/files.h"
#include "support/quick_downloads.h"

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
  // Answers request `n` (from 0) for the payload `rel`.
  using Fault = std::function<void(sorn::testing::ReleaseServer&, const std::string& rel, int n,
                                   httplib::Response&)>;
  struct Case {
    const char* name;
    Fault fault;
    std::string error;  // a part of the state's error
    bool cancel = false;
  };
  const Case cases[] = {
      {"cancelled",
       [](auto& server, const std::string& rel, int, httplib::Response& res) {
         server.stallAfter(res, server.fileBytes(rel), 10);
       },
       "啟動器作業已取消", true},
      {"server error on every try",
       [](auto&, const std::string&, int, httplib::Response& res) { res.status = 500; },
       "returned HTTP 500"},
      {"a 206 with a Content-Range for other bytes",
       [](auto& server, const std::string& rel, int n, httplib::Response& res) {
         const std::string body = server.fileBytes(rel);
         if (n == 0)
           return server.cutAfter(res, body, body.size() / 2);
         // Chunked, so that the server library sends the head as it stands.
         res.status = 206;
         res.set_header("Content-Range", "bytes 0-0/" + std::to_string(body.size()));
         res.set_chunked_content_provider("application/octet-stream",
                                          [body](size_t offset, httplib::DataSink& sink) {
                                            if (offset == 0)
                                              return sink.write(body.data(), 1);
                                            sink.done();
                                            return true;
                                          });
       },
       "payload range response mismatch: "},
      {"a payload corrupt on every try",
       [](auto& server, const std::string& rel, int, httplib::Response& res) {
         std::string body = server.fileBytes(rel);
         body[body.size() / 2] ^= 0x20;
         res.set_content(body, "application/octet-stream");
       },
       "payload sha256/size verification failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the harness: its server may still run the hook until it stops.
    std::mutex mu;
    std::map<std::string, int> seen;
    BackendHarness h;
    sorn::testing::QuickDownloads quick;
    engine::ScopedDownloadSettings settings(quick.settings());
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
      int n = 0;
      {
        std::lock_guard lock(mu);
        n = seen[rel]++;
      }
      c.fault(*h.server, rel, n, res);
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
    EXPECT_NE(s.Error.find(c.error), std::string::npos) << s.Error;
    EXPECT_FALSE(s.Cancellable || s.Ready);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(platform::exists(h.metadata("staging")));
    EXPECT_FALSE(platform::exists(h.metadata("transaction.json")));
  }
}

// A cancelled install keeps what it received: pressed again, it asks only for the rest of the
// cut payload, its bar starts where it stopped, and the keep is gone once the release is in.
TEST(Install, ACancelledInstallResumesWhereItStopped) {
  BackendHarness h;
  auto draft = testing::standardRelease("1.0.0");
  std::string big(600000, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = char((i * 2654435761u) >> 13);
  draft.files.push_back({"data/big.pak", big, sorn::testing::PayloadEncoding::Raw});
  auto rel = h.publish(draft);
  const std::string bigRel = "files/" + rel.manifest.files().back().Download.Path;
  ASSERT_EQ(rel.manifest.files().back().Path, "data/big.pak");
  h.server->setHook([&](const httplib::Request& req, httplib::Response& res) {
    if (h.server->relativePath(req) != bigRel)
      return false;
    h.server->stallAfter(res, h.server->fileBytes(bigRel), big.size() / 2);
    return true;
  });
  // Every other file is in when the big one stands still.
  ASSERT_TRUE(h.backend->InstallOrUpdate());
  ASSERT_TRUE(h.sink->waitFor([](const LauncherState& s) {
    return s.Status == "downloading" && s.CurrentFile == s.TotalFiles - 1;
  }));
  h.backend->CancelOperation();
  ASSERT_TRUE(h.endsInErrorPromptly());
  EXPECT_EQ(h.backend->GetState().Error, "啟動器作業已取消");
  EXPECT_FALSE(platform::exists(h.game("game")));
  const int before = h.payloadRequests();

  h.server->setHook(nullptr);
  h.sink->clear();
  auto states = h.installOrUpdate();
  ASSERT_EQ(last(states).Status, "ready") << last(states).Error;
  EXPECT_EQ(h.payloadRequests(), before + 1);
  const std::string range = h.server->lastHeaders(bigRel).find("Range")->second;
  ASSERT_TRUE(range.starts_with("bytes=")) << range;
  const int64_t kept = std::stoll(range.substr(6));
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, int64_t(big.size() / 2));
  const auto first = std::find_if(states.begin(), states.end(),
                                  [](const LauncherState& s) { return s.Status == "downloading"; });
  ASSERT_NE(first, states.end());
  EXPECT_EQ(first->CurrentFile, first->TotalFiles - 1);
  EXPECT_EQ(first->CompletedBytes, first->TotalBytes - int64_t(big.size()) + kept);
  EXPECT_EQ(lastOf(states, "downloading").CompletedBytes, first->TotalBytes);
  EXPECT_EQ(sorn::testing::readFile(h.game("data/big.pak")), big);
  EXPECT_EQ(sorn::testing::readFile(h.game("game")), testing::clientProgram());
  EXPECT_FALSE(platform::exists(h.metadata("downloads")));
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

// Two launchers of one game folder, as two players of a shared launcher folder each have with
// a window of their own: while one works in the folder, every check, install, repair and launch
// of the other ends at once with the error and fetches nothing; afterwards the other's run.
TEST(Install, AnotherLauncherOfTheFolderIsRefusedWhileOneWorksInIt) {
  // Before the harness: its server may run the hook until it stops.
  std::latch arrived(1), release(1);
  std::atomic<bool> held{false};
  BackendHarness h;
  h.publish(testing::standardRelease());
  auto other = NewLauncherBackend(
      h.launcherRoot(), h.gameRoot(), SkipSelfUpdateOnce::No, [&h]() -> Result<BackendConfig> {
        return BackendConfig{.Endpoint = h.endpoint, .PublicKey = h.key.publicKey};
      });
  h.server->setHook([&](const httplib::Request& req, httplib::Response&) {
    if (h.server->relativePath(req) == "manifest.json" && !held.exchange(true)) {
      arrived.count_down();
      release.wait();
    }
    return false;
  });

  ASSERT_TRUE(h.backend->InstallOrUpdate());
  arrived.wait();
  for (auto start : {&LauncherBackend::CheckForUpdates, &LauncherBackend::InstallOrUpdate,
                     &LauncherBackend::RepairClient, &LauncherBackend::LaunchGame}) {
    ASSERT_TRUE(((*other).*start)());
    other->waitIdle();
    const LauncherState s = other->GetState();
    EXPECT_EQ(s.Status, "error");
    EXPECT_EQ(s.Error, "另一個啟動器正在使用這個遊戲資料夾，請稍後再試");
  }
  EXPECT_EQ(h.server->requests("manifest.json"), 1);

  release.count_down();
  h.backend->waitIdle();
  h.server->setHook(nullptr);
  EXPECT_EQ(h.backend->GetState().Status, "ready") << h.backend->GetState().Error;
  ASSERT_TRUE(other->CheckForUpdates());
  other->waitIdle();
  EXPECT_EQ(other->GetState().Status, "ready") << other->GetState().Error;
}

}  // namespace
}  // namespace sorn::backend
