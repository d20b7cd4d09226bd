// Starting the client: its command line, exit texts, the one-second watch with real child
// processes, and the checks of the launch in their order.

#include "game/launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "engine/metadata.h"
#include "platform/files.h"
#include "release/game_client.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"

namespace sorn::game {
namespace {

using sorn::testing::TempDir;
using V = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

// The manifest's arguments come first and unchanged, even empty or spaced ones. The three connect
// words follow with TLS written as 1 or 0. The input vector is left unmodified.
TEST(GameLaunchArgs, ManifestArgumentsThenTheThreeConnectWords) {
  const V manifestArgs = {std::string(kLaunchArgument)};
  EXPECT_EQ(launcherGameLaunchArgs(manifestArgs, "play.sorn-mmo.example", 443, true),
            (V{"sorn-launch-2026", "sorn-connect-host=play.sorn-mmo.example",
               "sorn-connect-port=443", "sorn-connect-tls=1"}));
  EXPECT_EQ(manifestArgs, V{std::string(kLaunchArgument)});
  EXPECT_EQ(launcherGameLaunchArgs({"a b", ""}, "127.0.0.1", 65535, false),
            (V{"a b", "", "sorn-connect-host=127.0.0.1", "sorn-connect-port=65535",
               "sorn-connect-tls=0"}));
}

// Code 0 with no signal gives no text. Codes up to 65535 print in decimal, and larger codes print
// in lower-case hex, so 65536 gives 0x10000. Signals print by name.
TEST(GameExit, StatusTexts) {
  struct Case {
    platform::ExitStatus status;
    const char* text;  // nullptr: success
  };
  const Case cases[] = {
      {{0, 0}, nullptr},
      {{1, 0}, "exit status 1"},
      {{255, 0}, "exit status 255"},
      {{65535, 0}, "exit status 65535"},
      {{65536, 0}, "exit status 0x10000"},
      {{0xC0000005u, 0}, "exit status 0xc0000005"},
      {{128 + SIGKILL, SIGKILL}, "signal: killed"},
      {{128 + SIGSEGV, SIGSEGV}, "signal: segmentation fault"},
      {{128 + SIGTERM, SIGTERM}, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.code);
    auto text = exitStatusText(c.status);
    if (c.text)
      EXPECT_EQ(text, std::optional<std::string>(c.text));
    else
      EXPECT_FALSE(text) << *text;
  }
}

// The script runs under `/bin/sh -c`, and the resulting process is handed to the watch.
Result<void> watchShell(const std::string& script) {
  SORN_ASSIGN(auto process, platform::spawn({.program = "/bin/sh", .args = {"-c", script}}));
  return watchGameStart(process);
}

// Even exit 0 inside the first second is a failed start. It gets its own message, because code 0
// has no status text.
TEST(GameStartWatch, AnEndWithinTheFirstSecondIsAFailedStart) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"exit 0", "遊戲在啟動完成前已結束"},
      {"exit 1", "遊戲在啟動期間結束：exit status 1"},
      {"exit 200", "遊戲在啟動期間結束：exit status 200"},
      {"kill -KILL $$", "遊戲在啟動期間結束：signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto watched = watchShell(c.script);
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error().text(), c.error);
  }
  // A wait that fails ends the watch with the wait's own error.
  auto lost = watchGameStart(platform::Process());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "遊戲在啟動期間結束：wait: no child processes");
}

TEST(GameStartWatch, AClientStillRunningAfterOneSecondHasStarted) {
  auto process = platform::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(process) << process.error().text();
  const auto begun = std::chrono::steady_clock::now();
  auto watched = watchGameStart(*process);
  const auto waited = std::chrono::steady_clock::now() - begun;
  EXPECT_TRUE(watched) << watched.error().text();
  EXPECT_GE(waited, kGameStartWatch);
  // Still running, and reaped by the watch's thread once it ends.
  EXPECT_EQ(::kill(process->pid(), 0), 0);
  ASSERT_EQ(::kill(process->pid(), SIGKILL), 0);
  // `kill(pid, 0)` keeps succeeding for a zombie. So the pid disappearing within 5 s shows a wait
  // reaped it.
  for (int i = 0; i < 500 && ::kill(process->pid(), 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(process->pid(), 0), 0);
}

// A game folder with a signed installed manifest and a shell script as the client, which
// writes its pid, folder and arguments to a file outside the game folder and then waits.
class InstalledGame : public ::testing::Test {
 protected:
  // The release is signed with `key_` and its manifest is installed. The client script records
  // pid, working folder, `$0` and arguments one per line, then keeps running so the watch sees it
  // alive.
  void SetUp() override {
    rel_ = sorn::testing::makeRelease(key_, Files{{"game", "client"}});
    install(rel_.manifest);
    writeClient("printf '%s\\n' \"$$\" \"$PWD\" \"$0\" \"$@\" > '" + (outside_ / "seen") +
                "'\nexec sleep 30\n");
  }
  // The first line of `seen` is the pid. An empty file, or "started" in the order test, gives 0
  // from atoi, and nothing is killed.
  void TearDown() override {
    // A started client waits; the watch's thread reaps it once it is gone.
    if (const int pid = std::atoi(seen().c_str()); pid > 0)
      ::kill(pid, SIGKILL);
  }

  void install(const release::launcherManifest& m) {
    ASSERT_TRUE(platform::makeDirs(engine::launcherControlPath(root())));
    ASSERT_TRUE(engine::writeJSONFile(
        engine::launcherControlPath(root(), {engine::kInstalledManifestName}), m));
  }
  void writeClient(const std::string& body) {
    sorn::testing::writeFile(root() + "/game", "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod((root() + "/game").c_str(), 0755), 0);
  }
  // By default the endpoint is the well-formed TLS one, and the manifest passed in is the
  // installed release's manifest.
  Result<void> launch(const launcherConnectEndpoint& endpoint = {"play.sorn-mmo.example", 443,
                                                                 true}) {
    return launchGame(root(), key_.publicKey, endpoint, rel_.manifest);
  }
  std::string root() const { return dir_ / "SornMMO"; }
  std::string seen() const { return sorn::testing::readFile(outside_ / "seen"); }

  sorn::testing::TestKey key_ = sorn::testing::makeTestKey();
  sorn::testing::TestRelease rel_;
  TempDir dir_;
  TempDir outside_;
};

// The pid line is skipped. The rest shows the working folder is the root and `$0` is the absolute
// client path, with the arguments in launch order.
TEST_F(InstalledGame, StartsTheClientInTheGameFolderWithItsArguments) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  const std::string seenText = seen();
  const std::string afterPid = seenText.substr(seenText.find('\n') + 1);
  EXPECT_EQ(afterPid, root() + "\n" + root() +
                          "/game\nsorn-launch-2026\n"
                          "sorn-connect-host=play.sorn-mmo.example\nsorn-connect-port=443\n"
                          "sorn-connect-tls=1\n");
}

// Each case starts from a good install, breaks one thing and expects the error to start with its
// text. An empty `seen` shows the client never ran.
TEST_F(InstalledGame, ChecksInTheirOrderStartNothingOnFailure) {
  auto otherKey = sorn::testing::makeTestKey();
  auto foreign = sorn::testing::makeRelease(otherKey, Files{{"game", "client"}});
  auto newer = sorn::testing::makeRelease(key_, Files{{"game", "client"}}, "2.0.0");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    launcherConnectEndpoint endpoint;
    std::string error;
  };
  const launcherConnectEndpoint good{"play.sorn-mmo.example", 443, true};
  const std::string manifestPath =
      engine::launcherControlPath(root(), {engine::kInstalledManifestName});
  const Case cases[] = {
      {"endpoint",
       [] {},
       {"bad_host", 443, true},
       "驗證遊戲伺服器位址失敗：game endpoint host must be canonical IPv4 or a valid ASCII DNS "
       "hostname"},
      {"port",
       [] {},
       {"127.0.0.1", 0, false},
       "驗證遊戲伺服器位址失敗：game endpoint port must be from 1 to 65535"},
      {"no manifest", [&] { ASSERT_TRUE(platform::removeFile(manifestPath)); }, good,
       "讀取已安裝的遊戲 manifest 失敗："},
      {"foreign key", [&] { install(foreign.manifest); }, good,
       "驗證已安裝的遊戲 manifest 簽章失敗："},
      {"another release", [&] { install(newer.manifest); }, good,
       "本機遊戲版本與剛完成的更新檢查不一致"},
      {"no executable", [&] { ASSERT_TRUE(platform::removeFile(root() + "/game")); }, good,
       "尚未安裝遊戲：stat " + root() + "/game: no such file or directory"},
      {"folder",
       [&] {
         // Putting a directory where the client file was reaches the refusal for a path that is
         // not a regular file.
         ASSERT_TRUE(platform::removeFile(root() + "/game"));
         ASSERT_TRUE(platform::makeDirs(root() + "/game"));
       },
       good, "尚未安裝遊戲：不是一般檔案"},
      {"not executable", [&] { ASSERT_EQ(::chmod((root() + "/game").c_str(), 0644), 0); }, good,
       "啟動遊戲失敗：fork/exec " + root() + "/game: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest, the marker file and the client are reset before `arrange`, so one case's
    // damage cannot carry into the next.
    install(rel_.manifest);
    ASSERT_TRUE(platform::removeTree(outside_ / "seen"));
    ASSERT_TRUE(platform::removeTree(root() + "/game"));
    writeClient("echo started > '" + (outside_ / "seen") + "'\n");
    c.arrange();
    auto launched = launch(c.endpoint);
    ASSERT_FALSE(launched);
    EXPECT_TRUE(launched.error().text().starts_with(c.error)) << launched.error().text();
    EXPECT_EQ(seen(), "");
  }
}

}  // namespace
}  // namespace sorn::game
