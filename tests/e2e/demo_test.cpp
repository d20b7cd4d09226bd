// The flow scripts/demo shows, as a test: the player installs the game and starts it, saves a
// setting, and updates to the next release. scripts/demo runs it on the deployment it built
// (SORN_DEMO_DEPLOYMENT) and keeps its screenshots (SORN_DEMO_SCREENSHOTS).

#include <set>

#include "e2e/e2e_fixture.h"

namespace sorn::e2e {
namespace {

// The game's payloads come at a limited rate, as over a player's line, so that the install
// can be watched: scripts/demo's deployment adds a few hundred MiB of game data; the test's own
// keeps the small client and a lower rate, which still takes several seconds.
class Demo : public EndToEnd {
 protected:
  Demo() { deployOptions_ = {"--limit-rate", "256k"}; }

  // The download is under way and the page shows it: the bar part-way, the speed and the time
  // left beside it.
  bool installShowsProgress() {
    return window_->text("status") == "downloading" && window_->execute(R"(
             const percent = Number(document.querySelector('.progress')?.getAttribute('aria-valuenow'));
             const rate = document.querySelector('.rate-line');
             return percent > 0 && percent < 100 && !!rate && !rate.hidden &&
                    rate.textContent.includes('下載速度') && rate.textContent.includes('剩餘時間');
           )") == "true";
  }
  std::string progressSeen() {
    return seen() + "; bar " +
           window_->execute("return document.querySelector('.progress')?.textContent") +
           ", rate line " +
           window_->execute("return document.querySelector('.rate-line')?.textContent");
  }
};

// Install from nothing and start; the player saves a setting; a release that changes, adds and
// removes one file each is published; the launcher updates only those and keeps "kelv.ini".
TEST_F(Demo, InstallStartThenUpdateKeepingThePlayersSettings) {
  Steps steps(screenshots());
  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->waitForButton("安裝遊戲")) << seen();
  // The published notices: the pinned one first, then the newest; the hidden one never.
  const std::string titles =
      R"(["九月二十五日例行維護","秋季慶典開跑","公會戰排程調整","新手指南：第一次冒險"])";
  EXPECT_TRUE(waitUntil(
      [&] {
        return window_->execute(
                   "return [...document.querySelectorAll('.notice__title')]"
                   ".map(e => e.textContent)") == titles;
      },
      kSlow))
      << window_->execute("return document.querySelector('.notices')?.textContent");
  steps.shot(*window_, "install-offered");

  ASSERT_TRUE(window_->press("安裝遊戲")) << seen();
  // Checked before and after the picture: it shows what the player watches for a while.
  const std::set<std::string> later = {"verifying", "committing", "ready", "error"};
  bool shown = false;
  waitUntil(
      [&] { return (shown = installShowsProgress()) || later.contains(window_->text("status")); },
      kSlow);
  EXPECT_TRUE(shown) << progressSeen();
  steps.shot(*window_, "installing");
  EXPECT_TRUE(installShowsProgress())
      << "the install moved on while it was pictured: " << progressSeen();
  ASSERT_TRUE(window_->waitForButton("開始遊戲")) << seen();
  EXPECT_EQ(window_->text("message"), "遊戲已準備完成");
  steps.shot(*window_, "installed");
  expectAsPublished({"game", "Data/maps/world.map", "Data/textures/atlas.pak",
                     "Data/sound/theme.ogg", "Data/events/spring-festival.dat",
                     "Data/lang/zh-TW.txt", "Data/version.txt"});
  EXPECT_EQ(readFile(deployment_->gameFile("kelv.ini")),
            readFile(deployment_->clientFile("defaults/kelv.ini")));

  ASSERT_TRUE(window_->press("開始遊戲")) << seen();
  ASSERT_TRUE(window_->waitForText("message", kGameStarted)) << seen();
  steps.shot(*window_, "game-started");
  expectGameStarted();
  endGame();

  // Line by line the release's file, with only the changed setting rewritten in place.
  const std::string settings = saveFullscreenFromThePage();
  std::string expected = readFile(deployment_->clientFile("defaults/kelv.ini"));
  const size_t at = expected.find("\nfullscreen 0\n");
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, 14, "\nfullscreen 1\n");
  EXPECT_EQ(settings, expected);
  steps.shot(*window_, "settings-saved");
  window_->close();

  // The operator publishes 1.1.0; the player starts the launcher again.
  const size_t fetchedBefore = payloadRequests().size();
  ASSERT_TRUE(deployment_->updateGame("1.1.0"));
  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->waitForButton("更新遊戲")) << seen();
  steps.shot(*window_, "update-offered");
  ASSERT_TRUE(window_->press("更新遊戲")) << seen();
  ASSERT_TRUE(window_->waitForButton("開始遊戲")) << seen();
  steps.shot(*window_, "updated");

  expectAsPublished(
      {"game", "Data/lang/zh-TW.txt", "Data/maps/harbour.map", "Data/textures/atlas.pak"});
  EXPECT_FALSE(fs::exists(deployment_->gameFile("Data/events/spring-festival.dat")));
  EXPECT_EQ(readFile(deployment_->gameFile("kelv.ini")), settings);
  // Only the changed and the added file were fetched.
  const auto fetched = payloadRequests();
  const std::set<std::string> update(fetched.begin() + long(fetchedBefore), fetched.end());
  EXPECT_EQ(update.size(), 2u);

  ASSERT_TRUE(window_->press("開始遊戲")) << seen();
  ASSERT_TRUE(window_->waitForText("message", kGameStarted)) << seen();
  steps.shot(*window_, "game-started-again");
  expectGameStarted();
  endGame();
}

}  // namespace
}  // namespace sorn::e2e
