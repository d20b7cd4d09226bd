// The demo game client as a program: what it refuses, what it reports, and that it runs until
// it is closed without writing into its folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "release/game_client.h"
#include "support/demo_game.h"
#include "support/temp_dir.h"

namespace sorn::game {
namespace {

using sorn::testing::DemoGameReport;
using sorn::testing::TempDir;
using V = std::vector<std::string>;

// The launch argument comes first, followed by host, port and TLS in that order. This is the only
// command line the demo game accepts.
const V kGoodArgs = {std::string(kLaunchArgument), "sorn-connect-host=play.sorn-mmo.example",
                     "sorn-connect-port=443", "sorn-connect-tls=1"};

// The demo game installed as "game" in a game folder of its own; the report, standard output
// and standard error go to files outside that folder.
class DemoGame : public ::testing::Test {
 protected:
  // The demo game's program bytes are copied to <folder>/game and made executable, so each test
  // runs its own copy inside the folder under test.
  void SetUp() override {
    sorn::testing::writeFile(program(), sorn::testing::readFile(sorn::testing::demoGameProgram()));
    ASSERT_EQ(::chmod(program().c_str(), 0755), 0);
  }
  // This stops a game a failed test left running, so no child outlives the fixture.
  void TearDown() override {
    if (process_)
      stop();
  }

  std::string gameFolder() const { return dir_ / "SornMMO"; }
  std::string program() const { return gameFolder() + "/game"; }
  std::string report() const { return outside_ / "report.json"; }
  std::string out() const { return sorn::testing::readFile(outside_ / "out"); }
  std::string err() const { return sorn::testing::readFile(outside_ / "err"); }

  // Starts the game with `args`, `display` as DISPLAY (empty: none) and the report variable.
  void start(const V& args, const std::string& display = "", const std::string& reportPath = "") {
    // `env -u` removes display variables inherited from the test runner. The game then sees a
    // display only when `display` is passed.
    V wrapper = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    if (!display.empty())
      wrapper.push_back("DISPLAY=" + display);
    // The report variable is always set, and by default it names a file outside the game folder.
    wrapper.push_back(std::string(sorn::testing::kDemoGameReportVariable) + "=" +
                      (reportPath.empty() ? report() : reportPath));
    // `env` and `sh` both exec the next program, so the spawned pid becomes the game's own pid.
    // The report's pid is checked against it. The shell only sets up the stdout and stderr
    // redirections to files outside the folder.
    wrapper.insert(wrapper.end(), {"/bin/sh", "-c",
                                   "exec \"$0\" \"$@\" >'" + (outside_ / "out") + "' 2>'" +
                                       (outside_ / "err") + "'",
                                   program()});
    wrapper.insert(wrapper.end(), args.begin(), args.end());
    // The working folder is the game folder, which the report echoes as `workingFolder`.
    auto p = platform::spawn({.program = "/usr/bin/env", .args = wrapper, .workDir = gameFolder()});
    ASSERT_TRUE(p) << p.error().text();
    process_ = *p;
  }
  // Stops a running game with SIGTERM and gives its exit status.
  platform::ExitStatus stop() {
    ::kill(process_->pid(), SIGTERM);
    auto status = process_->waitStatus();
    process_.reset();
    EXPECT_TRUE(status) << status.error().text();
    // On a failed wait the EXPECT records the failure and a default status is returned.
    return status.value_or(platform::ExitStatus{});
  }
  platform::ExitStatus wait() {
    auto status = process_->waitStatus();
    process_.reset();
    EXPECT_TRUE(status) << status.error().text();
    return status.value_or(platform::ExitStatus{});
  }
  // Sorting makes the comparison independent of listing order. A failed listing gives an empty
  // list.
  V folderNames() const {
    V names = platform::listDir(gameFolder()).value_or(V{});
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  TempDir outside_;
  std::optional<platform::Process> process_;
};

// Each refusal exits with code 2 and writes one "demo-game:" line on stderr and nothing on stdout.
// It still writes a report with accepted false, view "none" and the arguments exactly as received.
TEST_F(DemoGame, RefusesAnyOtherCommandLineAtOnce) {
  const std::string first = "the first argument must be sorn-launch-2026";
  struct Case {
    V args;
    std::string reason;
  };
  const Case cases[] = {
      {{}, first},
      {{"sorn-connect-host=h", "sorn-connect-port=1", "sorn-connect-tls=0"}, first},
      {{"sorn-launch-2025", "sorn-connect-host=h", "sorn-connect-port=1", "sorn-connect-tls=0"},
       first},
      {{std::string(kLaunchArgument)},
       "expected the launch argument and three sorn-connect- arguments, got 1 arguments"},
      {{std::string(kLaunchArgument), "sorn-connect-host=h", "sorn-connect-port=1",
        "sorn-connect-tls=0", "extra"},
       "expected the launch argument and three sorn-connect- arguments, got 5 arguments"},
      {{std::string(kLaunchArgument), "sorn-connect-port=1", "sorn-connect-host=h",
        "sorn-connect-tls=0"},
       "the second argument must be sorn-connect-host=<host>"},
      {{std::string(kLaunchArgument), "sorn-connect-host=", "sorn-connect-port=1",
        "sorn-connect-tls=0"},
       "the second argument must be sorn-connect-host=<host>"},
      {{std::string(kLaunchArgument), "sorn-connect-host=h", "sorn-connect-port=0",
        "sorn-connect-tls=0"},
       "the third argument must be sorn-connect-port=<1-65535>"},
      {{std::string(kLaunchArgument), "sorn-connect-host=h", "sorn-connect-port=65536",
        "sorn-connect-tls=0"},
       "the third argument must be sorn-connect-port=<1-65535>"},
      {{std::string(kLaunchArgument), "sorn-connect-host=h", "sorn-connect-port=1",
        "sorn-connect-tls=yes"},
       "the fourth argument must be sorn-connect-tls=<0|1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The previous case's report is removed so it cannot stand in for this case's report.
    ASSERT_TRUE(platform::removeTree(report()));
    start(c.args);
    const auto status = wait();
    EXPECT_EQ(status.code, 2u);
    EXPECT_EQ(err(), "demo-game: " + c.reason + "\n");
    EXPECT_EQ(out(), "");
    auto r = sorn::testing::readDemoGameReport(report());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->accepted);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->args, c.args);
    EXPECT_EQ(r->view, "none");
  }
  EXPECT_EQ(folderNames(), V{"game"});
}

// The expected 1920x1080 shows several things. The "//" line is skipped, the upper-case keyword is
// read, and the later "1280x720" line does not replace it.
TEST_F(DemoGame, WithoutADisplayPrintsOneLineAndRunsUntilStopped) {
  sorn::testing::writeFile(gameFolder() + "/kelv.ini",
                           "// resolution 800 600\r\nRESOLUTION 1920 1080\r\nfullscreen 1\r\n"
                           "resolution 1280x720\r\n");
  start(kGoodArgs);
  auto r = sorn::testing::waitForDemoGameReport(report());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, process_->pid());
  EXPECT_TRUE(r->accepted);
  EXPECT_EQ(r->args, kGoodArgs);
  EXPECT_EQ(r->workingFolder, gameFolder());
  EXPECT_EQ(r->resolution, "1920x1080");
  EXPECT_EQ(r->view, "console");
  EXPECT_EQ(out(),
            "Sorn demo game: server play.sorn-mmo.example:443 over wss, resolution 1920x1080\n");

  // Still running well after its first second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // An empty optional from `tryWait` means the game has not ended.
  auto running = process_->tryWait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  // SIGTERM ends the game normally, with code 0 and no signal, and without errors on stderr.
  const auto status = stop();
  EXPECT_EQ(status.code, 0u);
  EXPECT_EQ(status.signal, 0);
  EXPECT_EQ(err(), "");
  EXPECT_EQ(folderNames(), (V{"game", "kelv.ini"}));
}

// A report path inside the game folder is refused with one stderr line, but the game keeps
// running. Without kelv.ini it uses 1600x900. The poll waits at most 1000 × 20 ms = 20 s for that
// line.
TEST_F(DemoGame, DefaultResolutionAndNoReportInsideTheGameFolder) {
  start({std::string(kLaunchArgument), "sorn-connect-host=127.0.0.1", "sorn-connect-port=23001",
         "sorn-connect-tls=0"},
        "", gameFolder() + "/report.json");
  // It says so on standard error and goes on running.
  for (int i = 0; i < 1000 && err().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(err(), "demo-game: SORN_DEMO_GAME_REPORT must name a file outside the game folder\n");
  EXPECT_EQ(out(), "Sorn demo game: server 127.0.0.1:23001 over ws, resolution 1600x900\n");
  EXPECT_EQ(stop().code, 0u);
  EXPECT_EQ(folderNames(), V{"game"});
}

// An X server of its own on a free display, stopped at the end.
class VirtualDisplay {
 public:
  // `-displayfd 1` makes Xvfb write its chosen display number and a newline to standard output,
  // which is redirected into `number`. The loop waits up to 20 s for the newline and then forms
  // ":N".
  explicit VirtualDisplay(const std::string& folder) {
    const std::string number = folder + "/display";
    auto p = platform::spawn(
        {.program = "/bin/sh",
         .args = {"-c",
                  "exec Xvfb -displayfd 1 -nolisten tcp -screen 0 640x480x24 >'" + number + "'"}});
    EXPECT_TRUE(p) << p.error().text();
    // If the spawn fails, `display_` stays empty and the test's ASSERT on it stops the test.
    if (!p)
      return;
    process_ = *p;
    for (int i = 0; i < 1000 && display_.empty(); ++i) {
      std::string text = sorn::testing::readFile(number);
      if (text.ends_with('\n'))
        display_ = ":" + text.substr(0, text.size() - 1);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~VirtualDisplay() {
    if (!process_)
      return;
    ::kill(process_->pid(), SIGTERM);
    (void)process_->wait();
  }
  const std::string& display() const { return display_; }

 private:
  std::optional<platform::Process> process_;
  std::string display_;
};

// With a display the game opens a window, prints nothing on stdout and uses the default
// resolution.
TEST_F(DemoGame, WithADisplayShowsAWindow) {
  if (!platform::exists("/usr/bin/Xvfb"))
    GTEST_SKIP() << "Xvfb is not installed";
  VirtualDisplay x(outside_.path());
  ASSERT_FALSE(x.display().empty());
  start(kGoodArgs, x.display());
  auto r = sorn::testing::waitForDemoGameReport(report());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->view, "window");
  EXPECT_EQ(r->resolution, "1600x900");
  EXPECT_EQ(stop().code, 0u);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(folderNames(), V{"game"});
}

}  // namespace
}  // namespace sorn::game
