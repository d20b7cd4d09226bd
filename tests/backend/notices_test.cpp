// Notice fetches through the backend: generations, publishing, and the refresh of the checks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backend/backend_harness.h"
#include "backend/launcher_backend.h"
#include "backend/recording_sink.h"
#include "net/test_server.h"
#include "support/temp_dir.h"

namespace sorn::backend {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;

std::string noticesBody(const std::string& title) {
  return R"({"schema":1,"items":[{"id":"0123456789abcdef","date":"2026-09-25","title":")" + title +
         R"("}]})";
}

// A backend whose release endpoint lies below `server`'s origin, not yet started up.
std::shared_ptr<LauncherBackend> backendFor(const sorn::testing::TempDir& dir,
                                            const net::TestServer& server) {
  std::string endpoint = server.baseUrl() + "/launcher/v1";
  return NewLauncherBackend(dir.path(), dir / "SornMMO", SkipSelfUpdateOnce::No, [endpoint] {
    return Result<BackendConfig>(BackendConfig{endpoint, {}});
  });
}

TEST(GetNotices, AnswersEveryCallAndPublishesOnceStartedUp) {
  std::atomic<int> status{200};
  net::TestServer server([&](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path == "/noti.json" ? status.load() : 404;
    res.set_content(noticesBody("Maintenance"), "application/json");
  });
  sorn::testing::TempDir dir;
  auto backend = backendFor(dir, server);

  // Before start-up: a result for the caller, nowhere to publish it.
  auto first = backend->GetNotices();
  EXPECT_EQ(first.Generation, 1u);
  EXPECT_TRUE(first.OK) << first.Error;
  ASSERT_EQ(first.Items.size(), 1u);
  EXPECT_EQ(first.Items[0].Title, "Maintenance");

  auto sink = std::make_shared<RecordingSink>();
  backend->Startup(sink, Context::background());
  EXPECT_TRUE(sink->events().empty());

  auto second = backend->GetNotices();
  status = 404;
  auto third = backend->GetNotices();
  EXPECT_EQ(second.Generation, 2u);
  EXPECT_EQ(third, (notices::LauncherNoticeResult{
                       .Generation = 3, .OK = false, .Error = "noti.json request failed"}));
  // Failures are published too: the page shows that the notices could not be loaded.
  EXPECT_EQ(sink->payloads(kNoticesEvent),
            (std::vector<std::string>{notices::launcherNoticeResultJson(second),
                                      notices::launcherNoticeResultJson(third)}));
  EXPECT_TRUE(sink->states().empty());
}

TEST(GetNotices, AnOlderFetchFinishingLastReachesOnlyItsOwnCaller) {
  std::atomic<int> requests{0};
  std::atomic<bool> releaseFirst{false};
  net::TestServer server([&](const httplib::Request&, httplib::Response& res) {
    if (requests.fetch_add(1) == 0) {
      while (!releaseFirst && !server.sleepUnlessStopping(10ms)) {
      }
      res.set_content(noticesBody("older"), "application/json");
      return;
    }
    res.set_content(noticesBody("newer"), "application/json");
  });
  sorn::testing::TempDir dir;
  auto backend = backendFor(dir, server);
  auto sink = std::make_shared<RecordingSink>();
  backend->Startup(sink, Context::background());

  notices::LauncherNoticeResult older;
  std::thread slow([&] { older = backend->GetNotices(); });
  // The older fetch has taken its generation once its request has arrived.
  while (requests.load() == 0)
    std::this_thread::sleep_for(5ms);
  auto newer = backend->GetNotices();
  releaseFirst = true;
  slow.join();

  EXPECT_EQ(older.Generation, 1u);
  EXPECT_TRUE(older.OK) << older.Error;
  ASSERT_EQ(older.Items.size(), 1u);
  EXPECT_EQ(older.Items[0].Title, "older");
  EXPECT_EQ(newer.Generation, 2u);
  ASSERT_EQ(newer.Items.size(), 1u);
  EXPECT_EQ(newer.Items[0].Title, "newer");
  EXPECT_EQ(sink->payloads(kNoticesEvent),
            std::vector<std::string>{notices::launcherNoticeResultJson(newer)});
}

TEST(NoticeRefresh, TheUpdateCheckStartsOneAndDoesNotWaitForIt) {
  // Before the harness: its server may run the hook until it stops.
  std::atomic<bool> answer{false};
  testing::BackendHarness h;
  h.publish(testing::standardRelease());
  h.server->setHook([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/noti.json")
      return false;
    while (!answer && !h.server->server().sleepUnlessStopping(10ms)) {
    }
    res.set_content(noticesBody("Welcome"), "application/json");
    return true;
  });

  auto states = h.checkForUpdates();
  EXPECT_EQ(testing::last(states).Status, "available");
  EXPECT_TRUE(h.sink->payloads(kNoticesEvent).empty());

  answer = true;
  ASSERT_TRUE(h.sink->waitForEvents(kNoticesEvent, 1));
  const std::string published = h.sink->payloads(kNoticesEvent).front();
  EXPECT_EQ(published, notices::launcherNoticeResultJson(
                           {.Generation = 1,
                            .OK = true,
                            .Items = {{"0123456789abcdef", "2026-09-25", "Welcome", "", false}}}));
}

}  // namespace
}  // namespace sorn::backend
