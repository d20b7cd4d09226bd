// The launcher window for real: the launcher built for a loopback release server runs under
// Xvfb from a launcher folder of its own, and the tests look at it through X11 and drive its
// page through WebKitWebDriver.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "window/window_support.h"

namespace sorn::window_testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

constexpr char kTitle[] = "Sorn MMO 啟動器";
constexpr char kClass[] = "SornMMOLauncherWindow";
// Everything here runs on a loaded machine: a window may take many seconds to come up.
constexpr auto kSlow = 90s;

std::string readLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LauncherWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Always a display of our own: the tests must not open windows on the developer's.
    display_ = new SuiteDisplay();
  }
  static void TearDownTestSuite() { delete display_; }

  void SetUp() override {
    ASSERT_FALSE(display_->display().empty());
    ASSERT_EQ(key_.publicKeyHex, SORN_WINDOW_KEY) << "the window launcher embeds another key";
    // A runtime folder of this test's own: the single-instance lock and socket live there.
    ASSERT_EQ(::mkdir((dir_ / "run").c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);

    fs::create_directory(dir_ / "launcher");
    launcher_ = dir_ / "launcher/Sorn-MMO.exe";
    fs::copy_file(SORN_WINDOW_LAUNCHER, launcher_);

    sorn::testing::ReleaseContent draft;
    draft.files = {{"game", "#!/bin/sh\nexit 0\n"},
                   {"data/a.txt", std::string(100000, 'a')},
                   {"data/b.txt", "bravo"}};
    draft.defaults = {{"defaults/kelv.ini", "[video]\nwidth=1280\n"}};
    sorn::testing::writeRelease(sorn::testing::makeRelease(key_, draft), dir_ / "release");
    // The address is fixed by the launcher's configuration; a run that has just ended may
    // still hold it for a moment.
    ASSERT_TRUE(waitUntil(
        [&] {
          server_ = std::make_unique<sorn::testing::ReleaseServer>(
              dir_ / "release", "/launcher/v1", SORN_WINDOW_HOST, SORN_WINDOW_PORT);
          return server_->server().port() != 0;
        },
        30s))
        << "cannot listen on " << SORN_WINDOW_HOST << ":" << SORN_WINDOW_PORT;
  }

  void TearDown() override {
    driver_.reset();  // ends its launcher
    launched_.clear();
    if (server_)
      server_->setHook(nullptr);
    server_.reset();
  }

  // Starts the launcher directly (without a driver).
  Child& launch(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv = {launcher_};
    argv.insert(argv.end(), args.begin(), args.end());
    launched_.emplace_back(argv, dir_ / log);
    return launched_.back();
  }

  // The launcher's window once it is mapped.
  std::optional<WindowInfo> waitForWindow(XView& x, pid_t pid = 0) {
    std::optional<WindowInfo> found;
    waitUntil(
        [&] {
          auto windows = x.windowsTitled(kTitle, pid);
          for (const WindowInfo& w : windows)
            if (w.viewable)
              found = w;
          return found.has_value();
        },
        kSlow);
    return found;
  }

  // Starts the launcher under WebKitWebDriver and waits for its page and bridge.
  void drive(const std::string& log) {
    driver_ = std::make_unique<WebDriver>(dir_ / log);
    ASSERT_TRUE(driver_->newSession(launcher_, {"--automation", "--launcher-dev-ui"}))
        << driver_->error() << "\n"
        << readLog(dir_ / log);
    ASSERT_TRUE(waitUntil(
        [&] {
          return driver_->execute(
                     "return document.readyState === 'complete' && "
                     "typeof window.sorn === 'object'") == "true";
        },
        kSlow))
        << driver_->error();
  }

  std::string status() {
    std::string s = driver_->execute("return window.sorn.call('GetState').then(s => s.status)");
    return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
  }

  // Waits until the page's main button reads `label` and is enabled; gives its element.
  std::string mainButton(const std::string& label) {
    std::string element;
    waitUntil(
        [&] {
          element = driver_->findElement("//button[normalize-space(.)='" + label +
                                         "' and not(@disabled)]");
          return !element.empty();
        },
        kSlow);
    return element;
  }

  std::string game(const std::string& rel) { return dir_ / ("launcher/SornMMO/" + rel); }

  // Drives a launcher that offers the install, once its start-up check has ended; gives its
  // window on the display.
  std::optional<WindowInfo> drivenWindowAtRest(XView& x) {
    drive("driver.log");
    if (HasFatalFailure())
      return std::nullopt;
    if (mainButton("安裝遊戲").empty() ||
        !waitUntil([&] { return status() != "checking"; }, kSlow)) {
      ADD_FAILURE() << "no install offered: " << status();
      return std::nullopt;
    }
    return waitForWindow(x);
  }

  // The box of the first element matching `selector`, in window pixels.
  std::optional<Box> pageBox(const std::string& selector) {
    const std::string text =
        driver_->execute("const r = document.querySelector(" + json::quote(selector) +
                         ").getBoundingClientRect();"
                         "return [r.left, r.top, r.width, r.height].map(Math.round).join(' ')");
    Box box;
    std::istringstream in(text.size() >= 2 ? text.substr(1, text.size() - 2) : "");
    if (!(in >> box.x >> box.y >> box.width >> box.height))
      return std::nullopt;
    return box;
  }

  // Hands the page a state record as the backend would.
  void emitState(const std::string& record) {
    ASSERT_EQ(driver_->execute("window.__sornNative.event('launcher:state', " +
                               json::quote(record) + "); return true"),
              "true")
        << driver_->error();
  }

  sorn::testing::TempDir dir_;
  sorn::testing::TestKey key_ = sorn::testing::makeTestKey("window tests");
  std::string launcher_;
  std::unique_ptr<sorn::testing::ReleaseServer> server_;
  std::list<Child> launched_;  // stable references
  std::unique_ptr<WebDriver> driver_;

  static SuiteDisplay* display_;
};

SuiteDisplay* LauncherWindow::display_ = nullptr;

// Per colour channel, 0 to 255.
double meanDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size() || a.empty())
    return 255;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    for (int shift : {0, 8, 16})
      sum += std::abs(int((a[i] >> shift) & 255) - int((b[i] >> shift) & 255));
  return sum / double(a.size() * 3);
}

// Whether something listens on a loopback port.
bool listening(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  return bool(client.Get("/"));
}

TEST_F(LauncherWindow, OpensWithItsClassAndSizeAndPaintsThePage) {
  XView x(display_->display());
  // No inspector, even when the environment names a server for one (as WebKitWebDriver does,
  // but without the automation word).
  const int inspector = freeLoopbackPort(), inspectorHttp = freeLoopbackPort();
  ::setenv("WEBKIT_INSPECTOR_SERVER", ("127.0.0.1:" + std::to_string(inspector)).c_str(), 1);
  ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(inspectorHttp)).c_str(),
           1);
  Child& launcher = launch({"--launcher-dev-ui"}, "launcher.log");
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  auto window = waitForWindow(x, launcher.pid());
  ASSERT_TRUE(window) << readLog(dir_ / "launcher.log");
  EXPECT_EQ(window->resName, kClass);
  EXPECT_EQ(window->resClass, kClass);
  EXPECT_EQ(launcherIconProblem(x.icon(window->id)), "");
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 720);

  // Before the page paints the window shows #1B2636; the page covers it with its own picture.
  long other = 0, all = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        std::tie(other, all) = x.pixelsOtherThan(window->id, 0x1b, 0x26, 0x36);
        return all > 0 && other * 2 > all;
      },
      kSlow))
      << other << " of " << all << " pixels differ from the background";
  EXPECT_FALSE(listening(inspector));
  EXPECT_FALSE(listening(inspectorHttp));

  // Closing the window ends the launcher, with exit code 0.
  x.askToClose(window->id);
  EXPECT_EQ(launcher.waitExit(30s), 0) << readLog(dir_ / "launcher.log");
}

TEST_F(LauncherWindow, TheTitleBarMovesTheWindowAndAnEdgeResizesItAt16By9) {
  XView x(display_->display());
  Child& launcher = launch({"--launcher-dev-ui"}, "launcher.log");
  auto window = waitForWindow(x, launcher.pid());
  ASSERT_TRUE(window) << readLog(dir_ / "launcher.log");
  ASSERT_TRUE(waitUntil(
      [&] {
        auto [other, all] = x.pixelsOtherThan(window->id, 0x1b, 0x26, 0x36);
        return all > 0 && other * 2 > all;
      },
      kSlow));
  const auto [left, top] = x.position(window->id);
  auto at = [&](int dx, int dy) { return std::make_pair(left + dx, top + dy); };
  auto movedTo = [&](std::pair<int, int> where) {
    return [&x, id = window->id, where] { return x.position(id) == where; };
  };

  // The notices panel is exempt from dragging: the window stays.
  EXPECT_FALSE(x.drag(at(1280 - 150, 200), at(1280 - 50, 260), movedTo(at(100, 60)), 3s));
  EXPECT_EQ(x.position(window->id), at(0, 0));

  // The title bar moves the window.
  EXPECT_TRUE(x.drag(at(400, 30), at(500, 90), movedTo(at(100, 60)), kSlow))
      << x.position(window->id).first << "," << x.position(window->id).second;

  // The right edge resizes it, and the height follows at 16:9; then the bottom edge, and the
  // width follows.
  auto sized = [&](int width, int height) {
    return [&x, id = window->id, width, height] {
      auto i = x.info(id);
      return i && i->width == width && i->height == height;
    };
  };
  EXPECT_TRUE(x.drag(at(100 + 1280 - 2, 60 + 360), at(100 + 1280 - 2 + 160, 60 + 380),
                     sized(1440, 810), kSlow))
      << x.info(window->id)->width << "x" << x.info(window->id)->height;
  EXPECT_TRUE(
      x.drag(at(100 + 700, 60 + 810 - 2), at(100 + 700, 60 + 541 - 2), sized(962, 541), kSlow))
      << x.info(window->id)->width << "x" << x.info(window->id)->height;
  EXPECT_EQ(x.position(window->id), at(100, 60));
}

TEST_F(LauncherWindow, ThePageInstallsTheGameThroughTheBridge) {
  drive("driver.log");
  // The start-up check reports the missing client to the page, which offers the install.
  const std::string install = mainButton("安裝遊戲");
  ASSERT_FALSE(install.empty()) << status();
  ASSERT_TRUE(waitUntil([&] { return status() != "checking"; }, kSlow));
  ASSERT_EQ(
      driver_->execute("window.__states = [];"
                       "window.sorn.on('launcher:state', s => window.__states.push(s.status));"
                       "return true"),
      "true");

  ASSERT_TRUE(driver_->click(mainButton("安裝遊戲"))) << driver_->error();
  EXPECT_FALSE(mainButton("開始遊戲").empty()) << status();
  EXPECT_EQ(status(), "ready");
  EXPECT_EQ(sorn::testing::readFile(game("data/b.txt")), "bravo");
  EXPECT_EQ(sorn::testing::readFile(game("data/a.txt")), std::string(100000, 'a'));

  // The page heard every step of the install as "launcher:state" events.
  const std::string states = driver_->execute("return window.__states");
  for (const char* word : {"\"downloading\"", "\"committing\"", "\"ready\""})
    EXPECT_NE(states.find(word), std::string::npos) << word << " missing from " << states;
}

TEST_F(LauncherWindow, ASecondLaunchEndsAtOnceAndBringsTheWindowBack) {
  XView x(display_->display());
  Child& first = launch({"--launcher-dev-ui"}, "first.log");
  auto window = waitForWindow(x, first.pid());
  ASSERT_TRUE(window) << readLog(dir_ / "first.log");
  x.unmap(window->id);
  ASSERT_TRUE(waitUntil([&] { return !x.info(window->id)->viewable; }, 10s));

  // Starting the program alone (its libraries) is the floor of what a second launch costs.
  auto timed = [&](const std::vector<std::string>& args, const std::string& log) {
    const auto start = Clock::now();
    Child& c = launch(args, log);
    auto code = c.waitExit(30s);
    return std::make_pair(code, Clock::now() - start);
  };
  const auto [versionCode, startCost] = timed({"--version"}, "version.log");
  ASSERT_EQ(versionCode, 0);
  const auto [code, took] = timed({"--some-word"}, "second.log");
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, 1s + startCost) << "the second launch took "
                                  << std::chrono::duration_cast<milliseconds>(took).count()
                                  << " ms";
  EXPECT_EQ(readLog(dir_ / "second.log"), "");

  EXPECT_TRUE(waitUntil([&] { return x.info(window->id)->viewable; }, 30s))
      << "the first window did not come back";
  EXPECT_EQ(x.windowsTitled(kTitle).size(), 1u);
  EXPECT_FALSE(fs::exists(game(".launcher/self-update")));

  // A new launcher started by the updater while this one runs: the first writes its ready
  // marker for it.
  const std::string session = "00112233445566778899aabbccddeeff";
  Child& third =
      launch({"--self-update-session=" + session, "--launcher-sha256=" + std::string(64, 'c')},
             "third.log");
  EXPECT_EQ(third.waitExit(30s), 0);
  EXPECT_TRUE(waitUntil(
      [&] { return fs::exists(game(".launcher/self-update/ready/" + session + ".json")); }, 30s));
}

// A runtime folder anyone may write, as /tmp/sorn-mmo-<uid> is when another user made it
// first: the launcher uses a folder of the player's own instead, and without any such folder
// it still opens its window, only without the hand-over.
TEST_F(LauncherWindow, AForeignRuntimeFolderStillGivesTheWindowAndTheHandOver) {
  const std::string foreign = dir_ / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir((dir_ / "home").c_str(), 0700), 0);
  struct RestoreEnvironment {
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ~RestoreEnvironment() {
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("XDG_CACHE_HOME");
    }
  } restore;
  ::setenv("XDG_RUNTIME_DIR", foreign.c_str(), 1);
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");

  XView x(display_->display());
  Child& first = launch({"--launcher-dev-ui"}, "first.log");
  auto window = waitForWindow(x, first.pid());
  ASSERT_TRUE(window) << readLog(dir_ / "first.log");
  Child& second = launch({"--launcher-dev-ui"}, "second.log");
  EXPECT_EQ(second.waitExit(30s), 0) << readLog(dir_ / "second.log");
  EXPECT_EQ(x.windowsTitled(kTitle).size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "home/.cache/sorn-mmo"));
  EXPECT_TRUE(fs::is_empty(foreign));
  x.askToClose(window->id);
  EXPECT_EQ(first.waitExit(30s), 0) << readLog(dir_ / "first.log");

  // No folder of the player's own can be made: the window all the same.
  sorn::testing::writeFile(dir_ / "not-a-folder", "");
  ::setenv("XDG_CACHE_HOME", (dir_ / "not-a-folder").c_str(), 1);
  Child& alone = launch({"--launcher-dev-ui"}, "alone.log");
  window = waitForWindow(x, alone.pid());
  ASSERT_TRUE(window) << readLog(dir_ / "alone.log");
  EXPECT_NE(readLog(dir_ / "alone.log").find("launcher single instance: no runtime folder"),
            std::string::npos)
      << readLog(dir_ / "alone.log");
  x.askToClose(window->id);
  EXPECT_EQ(alone.waitExit(30s), 0) << readLog(dir_ / "alone.log");
}

TEST_F(LauncherWindow, ClosingDuringAStalledDownloadEndsAtOnceAndTheNextStartRecovers) {
  std::atomic<int> stalled{0};
  // The hook holds the server itself: TearDown resets server_ while a stalled reply runs.
  server_->setHook(
      [&stalled, server = server_.get()](const httplib::Request& req, httplib::Response& res) {
        const std::string rel = server->relativePath(req);
        if (rel.rfind("files/", 0) != 0)
          return false;
        ++stalled;
        server->stallAfter(res, server->fileBytes(rel), 10);
        return true;
      });

  drive("driver.log");
  ASSERT_TRUE(waitUntil([&] { return status() != "checking"; }, kSlow));
  ASSERT_TRUE(driver_->click(mainButton("安裝遊戲"))) << driver_->error();
  ASSERT_TRUE(waitUntil([&] { return stalled.load() > 0 && status() == "downloading"; }, kSlow))
      << status();

  XView x(display_->display());
  auto window = waitForWindow(x);
  ASSERT_TRUE(window);
  ASSERT_GT(window->pid, 0);
  const std::string close = driver_->findElement("//*[@title='關閉' or @aria-label='關閉']");
  ASSERT_FALSE(close.empty());
  driver_->click(close);
  const auto start = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return processEnded(window->pid); }, 30s));
  const auto took = Clock::now() - start;
  EXPECT_LT(took, 1s) << "closing took " << std::chrono::duration_cast<milliseconds>(took).count()
                      << " ms";
  driver_.reset();

  // The next start finds the interrupted install and completes it.
  server_->setHook(nullptr);
  drive("driver2.log");
  ASSERT_TRUE(driver_->click(mainButton("安裝遊戲"))) << driver_->error();
  EXPECT_FALSE(mainButton("開始遊戲").empty()) << status();
  EXPECT_EQ(sorn::testing::readFile(game("data/b.txt")), "bravo");
}

// The demo saw each button picture missing for a moment the first time its state came: the
// web view keeps no cache, and a picture loaded on first use leaves the bare label until it has
// come.
TEST_F(LauncherWindow, EachButtonPictureIsThereTheMomentItsStateFirstShows) {
  XView x(display_->display());
  auto window = drivenWindowAtRest(x);
  ASSERT_TRUE(window);
  // Without transitions and animations a picture looks the same at once and later.
  ASSERT_EQ(driver_->execute("const s = document.styleSheets[0];"
                             "s.insertRule('*, *::before, *::after { transition: none !important;"
                             " animation: none !important }', s.cssRules.length); return true"),
            "true")
      << driver_->error();
  const auto box = pageBox(".main-button");
  ASSERT_TRUE(box);
  auto button = [&] { return x.pixels(window->id, box->x, box->y, box->width, box->height); };

  const std::string common =
      R"("message":"","currentFile":3,"totalFiles":9,"completedBytes":0,"totalBytes":0)";
  const std::pair<const char*, std::string> records[] = {
      {"update", R"({"status":"update","installed":true,"updateAvailable":true,"ready":false,)"
                 R"("cancellable":false,)" +
                     common + "}"},
      {"start", R"({"status":"ready","installed":true,"updateAvailable":false,"ready":true,)"
                R"("cancellable":false,)" +
                    common + "}"},
      {"cancel", R"({"status":"downloading","installed":true,"updateAvailable":false,)"
                 R"("ready":false,"cancellable":true,)" +
                     common + "}"},
      {"applying", R"({"status":"committing","installed":true,"updateAvailable":false,)"
                   R"("ready":false,"cancellable":false,)" +
                       common + "}"},
      {"retry", R"({"status":"error","error":"no such host","installed":true,)"
                R"("updateAvailable":false,"ready":false,"cancellable":false,)" +
                    common + "}"},
  };
  for (const auto& [picture, record] : records) {
    const std::vector<uint32_t> before = button();
    emitState(record);
    // The first frame that shows the new state.
    std::vector<uint32_t> atOnce;
    ASSERT_TRUE(waitUntil(
        [&] {
          atOnce = button();
          return meanDifference(atOnce, before) > 6;
        },
        30s))
        << picture;
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(meanDifference(atOnce, button()), 3) << picture;
  }
}

// Under the pointer the button glows, and the glow fades out beyond its box instead of ending
// at it: WebKit clips what a <button> paints to its box.
TEST_F(LauncherWindow, TheMainButtonsGlowFadesOutBeyondItsBox) {
  XView x(display_->display());
  auto window = drivenWindowAtRest(x);
  ASSERT_TRUE(window);
  const auto box = pageBox(".main-button");
  ASSERT_TRUE(box);
  // Nothing but the background lies between the button's right edge and the window's.
  const int band = window->width - (box->x + box->width);
  ASSERT_GE(band, 24);
  // Per column to the right of the box, the brightness summed over a few rows of its middle.
  constexpr int kRows = 8;
  auto columns = [&] {
    auto p = x.pixels(window->id, box->x + box->width, box->y + box->height / 2 - kRows / 2, band,
                      kRows);
    std::vector<int> sums(size_t(band), 0);
    for (size_t i = 0; i < p.size(); ++i)
      sums[i % size_t(band)] += int((p[i] >> 16) & 255) + int((p[i] >> 8) & 255) + int(p[i] & 255);
    return sums;
  };
  const std::vector<int> rest = columns();
  const auto [left, top] = x.position(window->id);
  x.movePointer(left + box->x + box->width / 2, top + box->y + box->height / 2);
  ASSERT_TRUE(waitUntil(
      [&] {
        return driver_->execute("return document.querySelector('.main-button:hover') !== null") ==
               "true";
      },
      kSlow));
  std::this_thread::sleep_for(800ms);
  const std::vector<int> lit = columns();

  std::vector<int> glow;
  std::ostringstream shown;
  for (size_t i = 0; i < size_t(band); ++i) {
    glow.push_back(lit[i] - rest[i]);
    shown << glow.back() << ' ';
  }
  // Beyond the edge at once, then falling off without a step.
  EXPECT_GT(glow[1], kRows * 60) << shown.str();
  for (size_t i = 1; i + 1 < glow.size(); ++i)
    EXPECT_LT(std::abs(glow[i] - glow[i + 1]), kRows * 40)
        << "a step after " << i << " px: " << shown.str();
  x.movePointer(left + 20, top + 300);
}

// A window nobody can see draws nothing: covered by other windows or minimised, its page is
// hidden and runs no animation frame, busy as it may be; uncovered it goes on.
TEST_F(LauncherWindow, APageNobodyCanSeeDrawsNoFrame) {
  XView x(display_->display());
  auto window = drivenWindowAtRest(x);
  ASSERT_TRUE(window);
  // Busy and not cancellable: the applying picture turns its gear and sweeps.
  emitState(R"({"status":"committing","message":"Applying client update","installed":true,)"
            R"("updateAvailable":false,"ready":false,"cancellable":false,"currentFile":3,)"
            R"("totalFiles":9,"completedBytes":0,"totalBytes":0})");
  ASSERT_EQ(
      driver_->execute("window.__frames = 0;"
                       "const tick = () => { window.__frames++; requestAnimationFrame(tick); };"
                       "requestAnimationFrame(tick); return true"),
      "true");
  auto visibility = [&] { return driver_->execute("return document.visibilityState"); };
  auto frames = [&] { return std::stol(driver_->execute("return window.__frames")); };
  auto drawsNoFrame = [&](const char* how) {
    EXPECT_TRUE(waitUntil([&] { return visibility() == "\"hidden\""; }, 30s)) << how;
    const long before = frames();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(frames(), before) << how;
  };
  auto drawsAgain = [&](const char* how) {
    EXPECT_TRUE(waitUntil([&] { return visibility() == "\"visible\""; }, 30s)) << how;
    const long before = frames();
    EXPECT_TRUE(waitUntil([&] { return frames() > before; }, 30s)) << how;
  };
  EXPECT_EQ(visibility(), "\"visible\"");

  const XWindow cover = x.cover(window->id);
  drawsNoFrame("covered");
  x.destroy(cover);
  drawsAgain("uncovered");

  // What a window manager does on minimise.
  x.unmap(window->id);
  drawsNoFrame("minimised");
}

}  // namespace
}  // namespace sorn::window_testing
