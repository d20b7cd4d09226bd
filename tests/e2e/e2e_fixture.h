#pragma once
// The fixture of the end-to-end tests: a display of its own (Xvfb), a deployment built for the
// test by tools/deployment/deploy (or, for scripts/demo, the one named by SORN_DEMO_DEPLOYMENT),
// and the deployment's launcher window, driven through the page.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/e2e_support.h"
#include "support/temp_dir.h"

namespace sorn::e2e {

namespace fs = std::filesystem;
using sorn::testing::readFile;
using window_testing::waitUntil;

inline constexpr char kGameStarted[] = "遊戲已啟動，可再次啟動遊戲";

inline std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Always a display of our own: the tests must not open windows on the developer's.
    display_ = new window_testing::SuiteDisplay();
  }
  static void TearDownTestSuite() { delete display_; }

  void SetUp() override {
    ASSERT_FALSE(display_->display().empty());
    const std::string demo = envOr("SORN_DEMO_DEPLOYMENT", "");
    logs_ = demo.empty() ? dir_ / "logs" : demo + "/logs";
    fs::create_directories(logs_);
    // The launcher's single-instance lock and socket live in a runtime folder of our own.
    const std::string run = dir_ / "run";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    // The demo game reports how it was started; the launcher passes our environment on.
    report_ = dir_ / "game-report.json";
    ::setenv("SORN_DEMO_GAME_REPORT", report_.c_str(), 1);

    deployment_ =
        demo.empty() ? Deployment::create(dir_ / "deployment", logs_, endpointPort_, deployOptions_)
                     : Deployment::open(demo, logs_);
    ASSERT_TRUE(deployment_);
    window_ = std::make_unique<LauncherWindow>(*deployment_, logs_);
  }

  void TearDown() override {
    window_.reset();
    deployment_.reset();
  }

  std::string screenshots() const {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return envOr("SORN_DEMO_SCREENSHOTS", std::string(SORN_E2E_SCREENSHOTS) + "/" +
                                              test->test_suite_name() + "." + test->name());
  }

  // What the player sees when a step does not come.
  std::string seen() {
    return "status " + window_->text("status") + ", message " + window_->text("message") +
           ", error " + window_->text("error") + "; " + window_->error();
  }

  // The demo game was started with the launch word and the endpoint of ip.txt, and runs.
  void expectGameStarted() {
    std::string report;
    ASSERT_TRUE(waitUntil([&] { return !(report = gameReport(report_)).empty(); }, kSlow));
    auto doc = json::parse(report);
    ASSERT_TRUE(doc) << report;
    const std::string args = std::string(simdjson::minify(doc->root()["args"]));
    EXPECT_EQ(args,
              R"(["sorn-launch-2026","sorn-connect-host=127.0.0.1","sorn-connect-port=23001",)"
              R"("sorn-connect-tls=0"])");
    bool accepted = false;
    EXPECT_EQ(doc->root()["accepted"].get(accepted), simdjson::SUCCESS);
    EXPECT_TRUE(accepted) << report;
    int64_t pid = 0;
    ASSERT_EQ(doc->root()["pid"].get(pid), simdjson::SUCCESS) << report;
    gamePid_ = pid_t(pid);
    EXPECT_FALSE(window_testing::processEnded(gamePid_)) << "the game did not keep running";
  }

  void endGame() {
    if (gamePid_ <= 0)
      return;
    ::kill(gamePid_, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return window_testing::processEnded(gamePid_); }, 60s));
    std::error_code ec;
    fs::remove(report_, ec);
    gamePid_ = 0;
  }

  // The game folder holds `rel` exactly as release `version` (default: the one published
  // last) has it.
  void expectAsPublished(const std::vector<std::string>& files, std::string version = "") {
    if (version.empty())
      version = deployment_->get("GAME_VERSION");
    for (const std::string& rel : files)
      EXPECT_TRUE(readFile(deployment_->gameFile(rel)) ==
                  readFile(deployment_->clientFile(rel, version)))
          << rel << " differs from release " << version;
  }

  // The content payloads nginx has served so far, in order.
  std::vector<std::string> payloadRequests() const {
    const std::string endpoint = deployment_->get("ENDPOINT");
    return deployment_->requests(endpoint.substr(endpoint.find("/launcher/")) + "/files/");
  }

  // The player changes a setting in the page; gives the saved "kelv.ini".
  std::string saveFullscreenFromThePage() {
    EXPECT_TRUE(window_->click("//button[@aria-label='遊戲設定']")) << window_->error();
    EXPECT_TRUE(window_->click("//label[span[normalize-space(.)='全螢幕']]/input"))
        << window_->error();
    EXPECT_TRUE(window_->press("儲存設定")) << seen();
    EXPECT_TRUE(waitUntil(
        [&] {
          return window_->execute("return document.querySelector('.dialog__note')?.textContent") ==
                 "\"已儲存\"";
        },
        kSlow));
    return readFile(deployment_->gameFile("kelv.ini"));
  }

  sorn::testing::TempDir dir_;
  std::string logs_, report_;
  std::unique_ptr<Deployment> deployment_;
  std::unique_ptr<LauncherWindow> window_;
  pid_t gamePid_ = 0;
  int endpointPort_ = 0;                    // a server of the test's own in front of nginx's files
  std::vector<std::string> deployOptions_;  // further words of "deploy create"

  static window_testing::SuiteDisplay* display_;
};

inline window_testing::SuiteDisplay* EndToEnd::display_ = nullptr;

}  // namespace sorn::e2e
