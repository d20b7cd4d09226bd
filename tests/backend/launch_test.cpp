// The check-and-launch operation against a signed release on loopback with an ip.txt beside
// it, starting real clients: the demo game, or small scripts that end at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "backend/backend_harness.h"
#include "engine/metadata.h"
#include "platform/files.h"
#include "release/game_client.h"
#include "support/demo_game.h"

namespace sorn::backend {
namespace {

using testing::BackendHarness;
using testing::last;
using V = std::vector<std::string>;

constexpr const char* kRuntimeMessage = "請先安裝 Visual C++ 2015–2022 (x64)";

// An installed release whose client is `game`, an ip.txt at the server's origin, and a counted
// Visual C++ runtime answer. The demo game's report goes to a file outside the game folder.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv(sorn::testing::kDemoGameReportVariable, report().c_str(), 1);
    h_.server->setHook([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/ip.txt")
        return false;
      std::lock_guard lock(mu_);
      ++ipRequests_;
      if (onIpTxt_)
        onIpTxt_();
      res.status = ipStatus_;
      res.set_content(ipBody_, "text/plain");
      return true;
    });
    h_.backend->setVCRuntimeCheck([this] {
      ++runtimeChecks_;
      return runtimeInstalled_.load();
    });
  }
  void TearDown() override {
    ::unsetenv(sorn::testing::kDemoGameReportVariable);
    // Started clients; the launch's waiting threads reap them once they end.
    for (int64_t pid : started_)
      ::kill(pid_t(pid), SIGTERM);
  }

  void install(const std::string& game) {
    auto draft = testing::standardRelease();
    draft.files[0].content = game;
    draft.defaults = {{"defaults/kelv.ini", "resolution 1920 1080\nfullscreen 0\n"}};
    rel_ = h_.publish(draft);
    ASSERT_EQ(last(h_.installOrUpdate()).Status, "ready");
  }
  void installScript(const std::string& body) { install("#!/bin/sh\n" + body); }
  void serveIpTxt(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    ipBody_ = std::move(body);
    ipStatus_ = status;
  }
  // Runs while ip.txt is served: after the release check, before the client starts.
  void onIpTxt(std::function<void()> action) {
    std::lock_guard lock(mu_);
    onIpTxt_ = std::move(action);
  }
  std::vector<LauncherState> launch() {
    return h_.run([&] { return h_.backend->LaunchGame(); });
  }
  std::optional<sorn::testing::DemoGameReport> startedClient(int64_t otherThan = 0) {
    auto r = sorn::testing::waitForDemoGameReport(report(), otherThan);
    if (r)
      started_.push_back(r->pid);
    return r;
  }
  std::string report() const { return outside_ / "report.json"; }
  std::string marker() const { return outside_ / "started"; }
  int ipRequests() {
    std::lock_guard lock(mu_);
    return ipRequests_;
  }

  BackendHarness h_;
  sorn::testing::TempDir outside_;
  sorn::testing::TestRelease rel_;
  std::atomic<int> runtimeChecks_{0};
  std::atomic<bool> runtimeInstalled_{true};
  std::vector<int64_t> started_;

  std::mutex mu_;
  std::string ipBody_ = "Play.Sorn-MMO.Example:443 wss\n";
  int ipStatus_ = 200;
  int ipRequests_ = 0;
  std::function<void()> onIpTxt_;
};

TEST_F(Launch, StartsTheClientWithTheEndpointAndCanStartAnother) {
  install(sorn::testing::readFile(sorn::testing::demoGameProgram()));
  auto states = launch();
  ASSERT_GE(states.size(), 3u);
  const LauncherState fetching = states[states.size() - 3];
  const LauncherState starting = states[states.size() - 2];
  EXPECT_EQ(fetching.Status, "launching");
  EXPECT_EQ(fetching.Message, "正在取得並解析遊戲伺服器位址");
  EXPECT_FALSE(fetching.Cancellable);
  EXPECT_EQ(starting.Status, "launching");
  EXPECT_EQ(starting.Message, "正在啟動遊戲");
  auto s = last(states);
  EXPECT_EQ(s.Status, "ready");
  EXPECT_EQ(s.Message, "遊戲已啟動，可再次啟動遊戲");
  EXPECT_EQ(s.Error, "");
  EXPECT_TRUE(s.Ready && s.Installed);
  EXPECT_FALSE(s.Cancellable || s.UpdateAvailable);
  EXPECT_EQ(s.Version, "1.0.0");
  EXPECT_EQ(runtimeChecks_.load(), 1);

  auto first = startedClient();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->args,
            (V{std::string(game::kLaunchArgument), "sorn-connect-host=play.sorn-mmo.example",
               "sorn-connect-port=443", "sorn-connect-tls=1"}));
  EXPECT_EQ(first->workingFolder, h_.gameRoot());
  EXPECT_EQ(first->resolution, "1920x1080");

  // The launch does not ask whether a client runs: the same checks, a second client.
  serveIpTxt("127.0.0.1:23001 ws");
  s = last(launch());
  EXPECT_EQ(s.Message, "遊戲已啟動，可再次啟動遊戲");
  auto second = startedClient(first->pid);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->args, (V{std::string(game::kLaunchArgument), "sorn-connect-host=127.0.0.1",
                             "sorn-connect-port=23001", "sorn-connect-tls=0"}));
  EXPECT_EQ(::kill(pid_t(first->pid), 0), 0);
  EXPECT_EQ(ipRequests(), 2);
  EXPECT_TRUE(h_.backend->gameRunning());
}

TEST_F(Launch, AClientThatEndsWithinTheFirstSecondFailsTheStart) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"exit 0\n", "遊戲在啟動完成前已結束"},
      {"exit 1\n", "遊戲在啟動期間結束：exit status 1"},
      {"kill -KILL $$\n", "遊戲在啟動期間結束：signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    installScript(c.script);
    auto s = last(launch());
    EXPECT_EQ(s.Status, "error");
    EXPECT_EQ(s.Message, "啟動器作業失敗");
    EXPECT_EQ(s.Error, c.error);
    EXPECT_FALSE(s.Ready || s.Cancellable);
  }
}

TEST_F(Launch, TheEndpointComesBeforeTheRuntimeCheck) {
  installScript("touch '" + marker() + "'\nexec sleep 30\n");
  runtimeInstalled_ = false;

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:23001 WSS", 200, "處理 ip.txt 失敗：ip.txt transport must be ws or wss"},
      {"missing", 404, "處理 ip.txt 失敗：ip.txt request returned HTTP 404"},
      {std::string(266, 'a'), 200, "處理 ip.txt 失敗：ip.txt response is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    serveIpTxt(c.body, c.status);
    auto s = last(launch());
    EXPECT_EQ(s.Status, "connect-endpoint-error");
    EXPECT_EQ(s.Message, "無法取得或解析遊戲伺服器位址");
    EXPECT_EQ(s.Error, c.error);
    EXPECT_TRUE(s.Ready);
    EXPECT_FALSE(s.Cancellable);
  }
  EXPECT_EQ(runtimeChecks_.load(), 0);

  // With a good ip.txt the missing runtime stops the launch: nothing is started.
  serveIpTxt("127.0.0.1:23001 ws\n");
  auto s = last(launch());
  EXPECT_EQ(s.Status, "ready");
  EXPECT_EQ(s.Message, kRuntimeMessage);
  EXPECT_EQ(s.Error, "");
  EXPECT_TRUE(s.Ready);
  EXPECT_FALSE(s.Cancellable);
  EXPECT_EQ(runtimeChecks_.load(), 1);
  EXPECT_FALSE(platform::exists(marker()));
}

TEST_F(Launch, ChangesAfterTheReleaseCheckStopTheStart) {
  installScript("touch '" + marker() + "'\nexec sleep 30\n");
  const std::string manifestPath =
      engine::launcherControlPath(h_.gameRoot(), {engine::kInstalledManifestName});
  const std::string game = h_.game("game");
  auto other = sorn::testing::makeRelease(h_.key, {{"game", "other client"}}, "1.0.0");

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;
  };
  const Case cases[] = {
      {"another installed manifest",
       [&] { ASSERT_TRUE(engine::writeJSONFile(manifestPath, other.manifest)); },
       "本機遊戲版本與剛完成的更新檢查不一致"},
      {"executable removed", [&] { ASSERT_TRUE(platform::removeFile(game)); },
       "尚未安裝遊戲：stat " + game + ": no such file or directory"},
      {"folder in its place",
       [&] {
         ASSERT_TRUE(platform::removeFile(game));
         ASSERT_TRUE(platform::makeDirs(game));
       },
       "尚未安裝遊戲：不是一般檔案"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check before each launch repairs nothing, so each case starts from a fresh install.
    ASSERT_TRUE(platform::removeTree(h_.gameRoot()));
    onIpTxt({});
    ASSERT_EQ(last(h_.installOrUpdate()).Status, "ready");
    onIpTxt(c.change);
    auto s = last(launch());
    EXPECT_EQ(s.Status, "error");
    EXPECT_EQ(s.Message, "啟動器作業失敗");
    EXPECT_EQ(s.Error, c.error);
    EXPECT_FALSE(s.Ready);
    EXPECT_FALSE(platform::exists(marker()));
  }
}

TEST_F(Launch, WithoutAReadyGameNothingIsFetchedOrStarted) {
  h_.publish(testing::standardRelease());
  auto s = last(launch());
  EXPECT_EQ(s.Status, "available");
  EXPECT_EQ(ipRequests(), 0);
  EXPECT_EQ(runtimeChecks_.load(), 0);

  ASSERT_EQ(last(h_.installOrUpdate()).Status, "ready");
  auto draft = testing::standardRelease("1.1.0");
  draft.files[1].content = std::string(5000, 'b');
  h_.publish(draft);
  s = last(launch());
  EXPECT_EQ(s.Status, "update");
  EXPECT_EQ(ipRequests(), 0);
}

}  // namespace
}  // namespace sorn::backend
