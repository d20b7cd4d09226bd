#include "app/app.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "selfupdate/files.h"
#include "support/temp_dir.h"

namespace sorn::app {
namespace {

// The shell handle as the App sees it; records what the App asks of the window.
class RecordingWindow : public shell::Window {
 public:
  void emit(std::string_view name, std::string) override { record("emit " + std::string(name)); }
  void unminimise() override { record("unminimise"); }
  void show() override { record("show"); }
  void quit() override { record("quit"); }
  void openURL(std::string url) override { record("open " + url); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

constexpr char kSession[] = "0123456789abcdef0123456789abcdef";
const std::string kSHA256(64, 'a');

struct AppFixture {
  explicit AppFixture(selfupdate::RuntimeContext runtime = {})
      : backend(std::make_shared<backend::LauncherBackend>(
            dir.path(), dir / "SornMMO", backend::SkipSelfUpdateOnce::Yes,
            [] { return Result<backend::BackendConfig>(std::unexpected(Error("no endpoint"))); },
            std::move(runtime))),
        app(backend) {}

  Result<std::string> call(const std::string& name, std::string_view params = "[]") {
    auto doc = json::parse(params);
    EXPECT_TRUE(doc);
    for (const shell::Binding& b : app.bindings())
      if (b.name == name)
        return b.call(doc->root());
    return std::unexpected(Error("no binding " + name));
  }

  sorn::testing::TempDir dir;
  std::shared_ptr<backend::LauncherBackend> backend;
  App app;
};

// The entry point's App: the game folder inside the launcher folder, the command line's
// self-update words, and only the development flag skipping the first self-update check.
TEST(App, NewAppServesTheLauncherFolderAndSkipsOnlyForTheDevelopmentFlag) {
  sorn::testing::TempDir dir;
  for (bool devUI : {false, true}) {
    auto app = NewApp(dir.path(), kSession, kSHA256, devUI);
    EXPECT_EQ(app->root(), dir.path());
    EXPECT_EQ(app->backend()->launcherRoot(), dir.path());
    EXPECT_EQ(app->backend()->root(), dir / "SornMMO");
    EXPECT_EQ(app->backend()->skipsNextSelfUpdateCheck(), devUI);
    EXPECT_EQ(app->backend()->selfUpdateRuntime(),
              (selfupdate::RuntimeContext{.Session = kSession, .SHA256 = kSHA256}));
  }
}

TEST(App, BindsTheElevenOperationsByName) {
  AppFixture f;
  std::vector<std::string> names;
  for (const shell::Binding& b : f.app.bindings())
    names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"CancelOperation", "CheckForUpdates", "GetNotices",
                                             "GetSettings", "GetState", "InstallOrUpdate",
                                             "LaunchGame", "OpenVCRuntimeDownload", "RepairClient",
                                             "SaveSettings", "VCRuntimeInstalled"}));

  EXPECT_EQ(f.call("GetState").value(),
            R"({"status":"self-update-checking","message":"正在檢查啟動器更新","currentFile":0,)"
            R"("totalFiles":0,"completedBytes":0,"totalBytes":0,"ready":false,"installed":false,)"
            R"("updateAvailable":false,"cancellable":false})");
  EXPECT_EQ(f.call("CancelOperation").value(), "null");
  // No Visual C++ runtime to install outside Windows.
  EXPECT_EQ(f.call("VCRuntimeInstalled").value(), "true");
  auto save = f.call("SaveSettings", "[]");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().text(), "SaveSettings takes one argument");
}

TEST(App, SettingsAndNoticesGoThroughTheBackendAsThePagesJson) {
  AppFixture f;
  const std::string defaults =
      R"({"resolution":"1600x900","fullscreen":false,"texture":1,"view":0,"detail":0,)"
      R"("distant":0,"shadow":0,"inactiveRender":false,"antialiasing":true,"anisotropic":true})";
  EXPECT_EQ(f.call("GetSettings").value(), defaults);
  const std::string wanted =
      R"({"resolution":"1280x720","fullscreen":true,"texture":0,"view":1,"detail":1,)"
      R"("distant":1,"shadow":1,"inactiveRender":true,"antialiasing":false,"anisotropic":false})";
  auto refused = f.call("SaveSettings", "[" + wanted + "]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "請先安裝遊戲，再儲存設定");

  ASSERT_TRUE(platform::makeDirs(f.dir / "SornMMO"));
  ASSERT_TRUE(platform::writeFileAtomic(f.dir / "SornMMO/kelv.ini", "texture 1\n", ".tmp"));
  EXPECT_EQ(f.call("SaveSettings", "[" + wanted + "]").value(), "null");
  EXPECT_EQ(f.call("GetSettings").value(), wanted);
  auto mistyped = f.call("SaveSettings", R"([{"texture":"1"}])");
  EXPECT_FALSE(mistyped);
  EXPECT_EQ(f.call("GetSettings").value(), wanted);

  // A fetch that cannot start is still an answer: the page shows its failure.
  EXPECT_EQ(f.call("GetNotices").value(),
            R"({"generation":1,"ok":false,"error":"parse \"\": empty URL","items":[]})");
}

TEST(App, AnOperationRefusedByTheRunnerFailsTheCallWithItsText) {
  AppFixture f;
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(f.backend->startOperation([released](const ContextPtr&) { released.wait(); }));
  for (const char* name : {"CheckForUpdates", "InstallOrUpdate", "RepairClient"}) {
    auto r = f.call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "已有啟動器作業正在執行") << name;
  }
  release.set_value();
  f.backend->waitIdle();
  EXPECT_EQ(f.call("CheckForUpdates").value(), "null");
  f.backend->waitIdle();
}

TEST(App, PageReadyStartsTheCheckUnlessAnOperationRuns) {
  AppFixture f;
  auto window = std::make_shared<RecordingWindow>();
  f.app.startup(window);

  // A page loaded again during an install: the install goes on, no check joins it.
  std::promise<void> release;
  ASSERT_TRUE(f.backend->startOperation(
      [released = release.get_future().share()](const ContextPtr&) { released.wait(); }));
  f.app.domReady(window);
  release.set_value();
  f.backend->waitIdle();
  EXPECT_EQ(f.backend->GetState().Status, "self-update-checking");

  f.app.domReady(window);
  f.backend->waitIdle();
  EXPECT_EQ(f.backend->GetState().Status, "error");
  EXPECT_EQ(f.backend->GetState().Error, "no endpoint");
}

TEST(App, SecondLaunchAndRuntimeDownloadUseTheWindowOnceThereIsOne) {
  AppFixture f;
  f.app.focusExistingInstance({"--x"}, "/");  // before start-up: no window, nothing happens
  f.app.OpenVCRuntimeDownload();

  auto window = std::make_shared<RecordingWindow>();
  f.app.startup(window);
  f.app.focusExistingInstance({}, "/elsewhere");
  EXPECT_EQ(f.call("OpenVCRuntimeDownload").value(), "null");
  EXPECT_EQ(window->calls(),
            (std::vector<std::string>{
                "unminimise", "show",
                "open https://learn.microsoft.com/zh-tw/cpp/windows/latest-supported-vc-redist"}));
}

TEST(App, ConfirmsTheReadyMarkerWhereTheUpdaterLooks) {
  struct Case {
    std::string what;
    std::string jobSession;  // of a job in the launcher folder; empty: no job there
    std::string jobSHA256;
    std::string session, sha256;
    std::string markerRoot;  // "launcher", "game", or "" for none
    std::string error;
  };
  const std::string upper = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::vector<Case> cases = {
      {"no job beside the launcher", "", "", kSession, kSHA256, "game", ""},
      {"the old layout's job names this launcher", kSession, upper, kSession, kSHA256, "launcher",
       ""},
      {"the old layout's job of another session", "ffffffffffffffffffffffffffffffff", kSHA256,
       kSession, kSHA256, "game", ""},
      {"the old layout's job of another launcher", kSession, std::string(64, 'b'), kSession,
       kSHA256, "game", ""},
      {"no self-update words", "", "", "", "", "", ""},
      {"a session without its SHA-256", "", "", kSession, "", "",
       "self-update ready context is invalid"},
  };
  for (const Case& c : cases) {
    sorn::testing::TempDir launcher;
    const std::string game = launcher / "SornMMO";
    if (!c.jobSession.empty()) {
      selfupdate::Job job;
      job.Session = c.jobSession;
      job.Manifest.Launcher.SHA256 = c.jobSHA256;
      ASSERT_TRUE(platform::makeDirs(selfupdate::Root(launcher.path())));
      ASSERT_TRUE(selfupdate::WriteJSON(selfupdate::JobPath(launcher.path()), job));
    }
    auto r = confirmLauncherReady(launcher.path(), c.session, c.sha256);
    EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.what;
    EXPECT_EQ(platform::exists(selfupdate::ReadyPath(launcher.path(), kSession)),
              c.markerRoot == "launcher")
        << c.what;
    EXPECT_EQ(platform::exists(selfupdate::ReadyPath(game, kSession)), c.markerRoot == "game")
        << c.what;
  }
}

TEST(App, AnInvalidReadyContextIsReportedAndTheCheckStillStarts) {
  AppFixture f({.Session = kSession, .SHA256 = ""});
  auto window = std::make_shared<RecordingWindow>();
  f.app.startup(window);
  ::testing::internal::CaptureStderr();
  f.app.domReady(window);
  const std::string err = ::testing::internal::GetCapturedStderr();
  f.backend->waitIdle();
  EXPECT_NE(err.find("self-update ready marker: self-update ready context is invalid\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(f.backend->GetState().Error, "no endpoint");  // the check ran
}

TEST(App, ASecondLaunchByTheUpdaterWritesItsReadyMarker) {
  AppFixture f;
  f.app.focusExistingInstance(
      {"--self-update-session=" + std::string(kSession), "--launcher-sha256=" + kSHA256}, "/");
  EXPECT_TRUE(platform::exists(selfupdate::ReadyPath(f.dir / "SornMMO", kSession)));
}

}  // namespace
}  // namespace sorn::app
