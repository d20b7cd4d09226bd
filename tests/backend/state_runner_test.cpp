// The state record, its event, and the operation runner, without any release behind them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "backend/launcher_backend.h"
#include "backend/recording_sink.h"
#include "support/temp_dir.h"

namespace sorn::backend {
namespace {

using testing::RecordingSink;

std::shared_ptr<LauncherBackend> newBackend(const sorn::testing::TempDir& dir) {
  return NewLauncherBackend(dir.path(), dir / "SornMMO", SkipSelfUpdateOnce::No, [] {
    return Result<BackendConfig>(BackendConfig{"http://127.0.0.1:1", {}});
  });
}

TEST(LauncherStateJson, LeavesOutEmptyTextsOnly) {
  LauncherState s;
  s.Status = "available";
  s.Message = "尚未安裝遊戲";
  EXPECT_EQ(launcherStateJson(s),
            R"({"status":"available","message":"尚未安裝遊戲","currentFile":0,"totalFiles":0,)"
            R"("completedBytes":0,"totalBytes":0,"ready":false,"installed":false,)"
            R"("updateAvailable":false,"cancellable":false})");

  s.Error = "a<b";
  s.Version = "1.2";
  s.Warning = "w";
  s.CurrentFile = 1;
  s.TotalFiles = 2;
  s.CompletedBytes = 3;
  s.TotalBytes = 4;
  s.Ready = s.Installed = s.UpdateAvailable = s.Cancellable = true;
  EXPECT_EQ(launcherStateJson(s),
            R"({"status":"available","message":"尚未安裝遊戲","error":"a\u003cb","version":"1.2",)"
            R"("currentFile":1,"totalFiles":2,"completedBytes":3,"totalBytes":4,"ready":true,)"
            R"("installed":true,"updateAvailable":true,"cancellable":true,"warning":"w"})");
  EXPECT_EQ(testing::decodeState(launcherStateJson(s)), s);
}

TEST(LauncherBackendState, InitialRecordAndNoEventsBeforeStartup) {
  sorn::testing::TempDir dir;
  auto backend = newBackend(dir);
  LauncherState initial;
  initial.Status = "self-update-checking";
  initial.Message = "正在檢查啟動器更新";
  EXPECT_EQ(backend->GetState(), initial);

  // Before start-up a change lands in the record silently.
  backend->beginProgress("scanning", "正在比對遊戲檔案", 3, 30, engine::Cancellable::Yes);
  EXPECT_EQ(backend->GetState().Status, "scanning");

  auto sink = std::make_shared<RecordingSink>();
  backend->Startup(sink, Context::background());
  EXPECT_TRUE(sink->events().empty());

  backend->fileComplete(10);
  backend->fileComplete(20);
  auto states = sink->states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].CurrentFile, 2);
  EXPECT_EQ(states[1].CompletedBytes, 30);
  EXPECT_EQ(states[1].TotalFiles, 3);
  EXPECT_TRUE(states[1].Cancellable);
  EXPECT_EQ(states[1], backend->GetState());
}

// The page's bound calls read the state while an event is being delivered; the emit must not
// hold the state lock, or a reader on another thread would wait for the delivery.
TEST(LauncherBackendState, EventIsEmittedAfterTheLockIsReleased) {
  sorn::testing::TempDir dir;
  auto backend = newBackend(dir);
  struct ReadingSink : EventSink {
    LauncherBackend* backend = nullptr;
    std::vector<std::optional<LauncherState>> seen;  // empty: the read had to wait
    // Kept beyond emit: a read stuck behind the lock ends only once the emit has returned.
    std::vector<std::future<LauncherState>> reads;
    void emit(std::string_view, std::string) override {
      auto& read = reads.emplace_back(
          std::async(std::launch::async, [this] { return backend->GetState(); }));
      if (read.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        seen.push_back(read.get());
      else
        seen.push_back(std::nullopt);
    }
  };
  auto sink = std::make_shared<ReadingSink>();
  sink->backend = backend.get();
  backend->Startup(sink, Context::background());

  backend->beginProgress("verifying", "Verifying changed client files", 2, 20,
                         engine::Cancellable::Yes);
  backend->fileComplete(10);
  ASSERT_EQ(sink->seen.size(), 2u);
  for (const auto& s : sink->seen)
    ASSERT_TRUE(s.has_value());
  EXPECT_EQ(sink->seen[1]->CurrentFile, 1);
  EXPECT_EQ(sink->seen[1]->Status, "verifying");
}

TEST(LauncherBackendState, ConcurrentProgressLosesNoChange) {
  sorn::testing::TempDir dir;
  auto backend = newBackend(dir);
  auto sink = std::make_shared<RecordingSink>();
  backend->Startup(sink, Context::background());
  backend->beginProgress("downloading", "正在下載與解壓遊戲內容", 400, 4000,
                         engine::Cancellable::Yes);

  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        backend->fileComplete(10);
    });
  workers.clear();

  EXPECT_EQ(backend->GetState().CurrentFile, 400);
  EXPECT_EQ(backend->GetState().CompletedBytes, 4000);
  // One event per change, each a whole record.
  EXPECT_EQ(sink->states().size(), 401u);
}

TEST(LauncherBackendState, CurrentEndpointIsEmptyWhenTheConfigurationFails) {
  sorn::testing::TempDir dir;
  auto ok = newBackend(dir);
  EXPECT_EQ(ok->currentEndpoint(), "http://127.0.0.1:1");
  auto broken = NewLauncherBackend(dir.path(), dir / "SornMMO", SkipSelfUpdateOnce::No, [] {
    return Result<BackendConfig>(std::unexpected(Error("bad")));
  });
  EXPECT_EQ(broken->currentEndpoint(), "");
}

TEST(OperationRunner, SecondStartIsRefusedAndTheFirstGoesOn) {
  sorn::testing::TempDir dir;
  auto backend = newBackend(dir);
  auto sink = std::make_shared<RecordingSink>();
  auto app = Context::withCancel(Context::background());
  backend->Startup(sink, app);

  std::latch started(1);
  std::atomic<bool> sawCancel{false};
  ASSERT_TRUE(backend->startOperation([&](const ContextPtr& ctx) {
    started.count_down();
    ctx->wait();
    sawCancel = ctx->err().has_value() && ctx->err()->is(Errc::Canceled);
  }));
  started.wait();

  auto before = backend->GetState();
  auto second = backend->startOperation([](const ContextPtr&) { ADD_FAILURE() << "ran"; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "已有啟動器作業正在執行");
  for (auto refused : {backend->CheckForUpdates(), backend->InstallOrUpdate(),
                       backend->RepairClient(), backend->LaunchGame()}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "已有啟動器作業正在執行");
  }
  EXPECT_EQ(backend->GetState(), before);
  EXPECT_TRUE(sink->events().empty());

  // The application's context is the operation's parent.
  app->cancel();
  backend->waitIdle();
  EXPECT_TRUE(sawCancel);

  // Free again at once.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(backend->startOperation([&](const ContextPtr&) { ran = true; }));
  backend->waitIdle();
  EXPECT_TRUE(ran);
}

TEST(OperationRunner, CancelReachesOnlyTheRunningOperation) {
  sorn::testing::TempDir dir;
  auto backend = newBackend(dir);
  auto sink = std::make_shared<RecordingSink>();
  backend->Startup(sink, Context::background());

  // Nothing runs: harmless, no change, no event.
  auto before = backend->GetState();
  backend->CancelOperation();
  backend->CancelOperation();
  EXPECT_EQ(backend->GetState(), before);
  EXPECT_TRUE(sink->events().empty());

  std::latch started(1);
  ASSERT_TRUE(backend->startOperation([&](const ContextPtr& ctx) {
    started.count_down();
    EXPECT_TRUE(ctx->waitFor(std::chrono::seconds(20)));
  }));
  started.wait();
  backend->CancelOperation();
  backend->CancelOperation();
  backend->waitIdle();

  // The next operation's context is a fresh one.
  std::atomic<bool> doneAtStart{true};
  ASSERT_TRUE(backend->startOperation([&](const ContextPtr& ctx) { doneAtStart = ctx->done(); }));
  backend->waitIdle();
  EXPECT_FALSE(doneAtStart);
}

TEST(OperationRunner, ManyQuickStartsRunOneAtATime) {
  sorn::testing::TempDir dir;
  auto backend = newBackend(dir);
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> started{0};
  std::vector<std::jthread> clickers;
  for (int c = 0; c < 4; ++c)
    clickers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = backend->startOperation([&](const ContextPtr&) {
          if (running.fetch_add(1) != 0)
            overlaps++;
          std::this_thread::yield();
          running.fetch_sub(1);
        });
        if (r)
          started++;
        if (i % 3 == 0)
          backend->CancelOperation();
      }
    });
  clickers.clear();
  backend->waitIdle();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(started.load(), 0);
}

}  // namespace
}  // namespace sorn::backend
