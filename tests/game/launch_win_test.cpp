// The game client started on Windows: a real child receives the launch arguments through the
// command-line quoting rule, in the game folder, and the one-second watch reads its end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/launch.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace sorn::game {
namespace {

const std::string kChild = SORN_TEST_CHILD;

TEST(GameLaunchWin, TheClientReceivesTheQuotedLaunchArguments) {
  sorn::testing::TempDir tmp;
  const std::string root = platform::joinPath(tmp.path(), "Sorn MMO\\SornMMO");
  ASSERT_TRUE(platform::makeDirs(root));
  // The client as a release installs it: the extensionless "game" in the game folder.
  const std::string game = platform::joinPath(root, "game");
  ASSERT_TRUE(platform::writeFileAtomic(game, platform::readFile(kChild).value(), ".tmp"));
  const std::string report = platform::joinPath(root, "report.txt");

  std::vector<std::string> manifestArgs = {"report", report, "sorn-launch-2026",
                                           "with \"quotes\" and \\ "};
  const std::vector<std::string> args =
      launcherGameLaunchArgs(manifestArgs, "play.example.com", 443, true);
  auto client = startGameProcess(game, root, args);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(waitProcess(*client));

  const std::string got = sorn::testing::readFile(report);
  EXPECT_NE(got.find("\narg=sorn-launch-2026\narg=with \"quotes\" and \\ \n"
                     "arg=sorn-connect-host=play.example.com\narg=sorn-connect-port=443\n"
                     "arg=sorn-connect-tls=1\n"),
            std::string::npos)
      << got;
  EXPECT_TRUE(platform::samePath(got.substr(4, got.find('\n') - 4), root)) << got;
}

TEST(GameLaunchWin, TheWatchReadsTheClientsEnd) {
  auto quick = platform::spawn({.program = kChild, .args = {"exit", "0"}});
  ASSERT_TRUE(quick);
  EXPECT_EQ(watchGameStart(*quick).error().text(), "遊戲在啟動完成前已結束");
  auto failing = platform::spawn({.program = kChild, .args = {"exit", "70000"}});
  ASSERT_TRUE(failing);
  EXPECT_EQ(watchGameStart(*failing).error().text(), "遊戲在啟動期間結束：exit status 0x11170");
  auto running = platform::spawn({.program = kChild, .args = {"sleep", "3000"}});
  ASSERT_TRUE(running);
  EXPECT_TRUE(watchGameStart(*running));
  EXPECT_TRUE(running->wait());
}

}  // namespace
}  // namespace sorn::game
