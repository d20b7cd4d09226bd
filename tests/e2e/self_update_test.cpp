// The launcher brings itself up to date: the start-up check finds another launcher published,
// downloads it and hands over to LauncherUpdater.exe, which puts it in place and starts it; a
// launcher that cannot come up is taken back, and the launcher remembers not to try it again.

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "e2e/e2e_fixture.h"

namespace sorn::e2e {
namespace {

using window_testing::WindowInfo;
using window_testing::XView;

constexpr char kFailedBefore[] =
    "此啟動器版本先前啟動失敗，已保留目前可用版本；發布新版本後會自動重試。";

// What follows `prefix` in the first word of a command line that starts with it, or empty.
std::string wordValue(const std::vector<std::string>& words, const std::string& prefix) {
  for (const std::string& w : words)
    if (w.starts_with(prefix))
      return w.substr(prefix.size());
  return {};
}

void makeExecutable(const std::string& path) {
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
}

class LauncherSelfUpdate : public EndToEnd {
 protected:
  std::string selfUpdateFile(const std::string& rel) const {
    return deployment_->gameFile(".launcher/self-update/" + rel);
  }
  std::string updater() const { return deployment_->gameFile("LauncherUpdater.exe"); }

  // Publishes `bytes` as the launcher; gives the published file.
  std::string publish(const std::string& bytes) {
    const std::string file = dir_ / "published/Sorn-MMO.exe";
    sorn::testing::writeFile(file, bytes);
    makeExecutable(file);
    EXPECT_TRUE(deployment_->publishLauncher(file));
    return file;
  }

  // Opens the launcher through the driver; its start-up check hands over to the updater, and
  // the updater starts a launcher of its own (no driver word) and ends. Gives that launcher.
  pid_t handOver() {
    if (!window_->start()) {
      ADD_FAILURE() << window_->error();
      return 0;
    }
    return startedByUpdater();
  }

  // The launcher that the updater started (no driver word), once the updater has ended.
  pid_t startedByUpdater() {
    pid_t started = 0;
    waitUntil(
        [&] {
          for (pid_t pid : processesUnder(deployment_->launcher())) {
            const auto words = commandLine(pid);
            if (!words.empty() && std::ranges::find(words, "--automation") == words.end())
              started = pid;
          }
          return started > 0;
        },
        kSlow);
    EXPECT_GT(started, 0) << "the updater started no launcher; " << selfUpdateFolder();
    EXPECT_TRUE(waitUntil([&] { return processesUnder(updater()).empty(); }, kSlow))
        << "the updater did not end; " << selfUpdateFolder();
    return started;
  }

  // The previous launcher `original` is back, and "failed.json" names `broken`: all that is
  // left in the self-update folder besides the updater's lock file.
  void expectTakenBack(const std::string& original, const std::string& broken) {
    EXPECT_TRUE(readFile(deployment_->launcher()) == original)
        << "the previous launcher is not back; " << selfUpdateFolder();
    auto failed = json::parse(readFile(selfUpdateFile("failed.json")));
    ASSERT_TRUE(failed) << selfUpdateFolder();
    std::string_view sha256;
    EXPECT_EQ(failed->root()["sha256"].get(sha256), simdjson::SUCCESS);
    EXPECT_EQ(sha256, crypto::sha256Hex(readFile(broken)));
    EXPECT_EQ(filesLeft(), (std::vector<std::string>{"failed.json", "updater.lock"}))
        << selfUpdateFolder();
  }

  // The launcher files nginx has served from the self-update folder of the endpoint.
  size_t launcherDownloads() const {
    const std::string endpoint = deployment_->get("ENDPOINT");
    const auto served =
        deployment_->requests(endpoint.substr(endpoint.find("/launcher/")) + "/self-update/");
    return size_t(std::ranges::count_if(
        served, [](const std::string& path) { return path.find("/Sorn-MMO.exe?") != npos; }));
  }

  // Most of the window differs both from the window's background, which it shows until the
  // page paints, and from the black that a window mapped but not yet drawn shows on Xvfb.
  static bool painted(XView& x, const WindowInfo& w) {
    for (const auto [r, g, b] : {std::array{0x1b, 0x26, 0x36}, std::array{0, 0, 0}}) {
      const auto [other, all] = x.pixelsOtherThan(w.id, r, g, b);
      if (all == 0 || other * 2 <= all)
        return false;
    }
    return true;
  }

  // The window of launcher `pid` on the display, showing its page; a picture of the whole
  // display goes to the test's screenshots as `name`.
  std::optional<WindowInfo> windowShown(pid_t pid, const std::string& name) {
    XView x(display_->display());
    std::optional<WindowInfo> shown;
    waitUntil(
        [&] {
          for (const WindowInfo& w : x.windowsTitled(kWindowTitle, pid)) {
            if (w.viewable && painted(x, w))
              shown = w;
          }
          return shown.has_value();
        },
        kSlow);
    fs::create_directories(screenshots());
    EXPECT_TRUE(x.screenshot(screenshots() + "/" + name + ".png"));
    return shown;
  }

  // Regular files left in the self-update folder, relative to it.
  std::vector<std::string> filesLeft() const {
    std::vector<std::string> files;
    std::error_code ec;
    const fs::path root = selfUpdateFile("");
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file())
        files.push_back(fs::relative(it->path(), root).string());
    std::ranges::sort(files);
    return files;
  }

  // What the self-update folder tells about a step that did not come.
  std::string selfUpdateFolder() const {
    std::string out = "self-update folder:";
    for (const std::string& f : filesLeft())
      out += " " + f;
    if (fs::exists(selfUpdateFile("failed.json")))
      out += "\nfailed.json: " + readFile(selfUpdateFile("failed.json"));
    return out;
  }

  static constexpr size_t npos = std::string::npos;
};

// Same version, other bytes: the updater puts the published launcher in place and starts it
// with the session, which it confirms when its page is ready. Started again, the launcher is
// current: nothing more is downloaded and the game is offered without a warning.
TEST_F(LauncherSelfUpdate, APublishedLauncherTakesThePlaceOfTheRunningOneAndComesUp) {
  const std::string published =
      publish(readFile(deployment_->get("DEPLOYMENT") + "/build/Sorn-MMO.exe") +
              "\nanother build of the same version\n");
  ASSERT_FALSE(HasFailure());
  FolderWatch ready(selfUpdateFile("ready"));

  const pid_t next = handOver();
  ASSERT_GT(next, 0);
  EXPECT_TRUE(readFile(deployment_->launcher()) == readFile(published))
      << "the launcher in place is not the published one; " << selfUpdateFolder();
  const auto words = commandLine(next);
  const std::string session = wordValue(words, "--self-update-session=");
  EXPECT_EQ(session.size(), 32u) << ::testing::PrintToString(words);
  EXPECT_EQ(wordValue(words, "--launcher-sha256="), crypto::sha256Hex(readFile(published)));
  EXPECT_TRUE(ready.arrived(session + ".json")) << "no ready marker for " << session;
  EXPECT_FALSE(fs::exists(selfUpdateFile("job.json")));
  // The update leaves nothing behind but the updater's lock file: no job, no kept launcher, no
  // candidates, no failure.
  EXPECT_EQ(filesLeft(), std::vector<std::string>{"updater.lock"}) << selfUpdateFolder();
  EXPECT_EQ(launcherDownloads(), 1u);

  // The new launcher's window is on the display and stays.
  EXPECT_TRUE(windowShown(next, "new-launcher")) << "no window of launcher " << next;
  EXPECT_FALSE(window_testing::processEnded(next));

  // The player closes it and starts the launcher again.
  deployment_->endProcesses();
  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->waitForButton("安裝遊戲")) << seen();
  EXPECT_EQ(window_->state("warning"), "null");
  EXPECT_TRUE(window_->screenshot(screenshots() + "/reopened.png"));
  EXPECT_EQ(launcherDownloads(), 1u);
  EXPECT_TRUE(processesUnder(updater()).empty());
  EXPECT_TRUE(readFile(deployment_->launcher()) == readFile(published));
}

// A published launcher that exits at once: the updater puts the previous one back, records
// the failure and starts it; from then on the launcher warns and stays usable, and does not
// fetch that launcher again.
TEST_F(LauncherSelfUpdate, ALauncherThatCannotComeUpIsTakenBackAndNotTriedAgain) {
  const std::string original = readFile(deployment_->launcher());
  const std::string broken = publish("#!/bin/sh\necho 'this launcher cannot start' >&2\nexit 3\n");
  ASSERT_FALSE(HasFailure());

  const pid_t restored = handOver();
  ASSERT_GT(restored, 0);
  expectTakenBack(original, broken);
  EXPECT_EQ(commandLine(restored), std::vector<std::string>{deployment_->launcher()});
  EXPECT_TRUE(windowShown(restored, "previous-launcher")) << "no window of launcher " << restored;

  deployment_->endProcesses();
  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->waitForButton("安裝遊戲")) << seen();
  EXPECT_EQ(window_->text("warning"), kFailedBefore);
  // The player sees it below the button.
  EXPECT_TRUE(waitUntil(
      [&] {
        return window_->execute("return document.body.textContent.includes(" +
                                json::quote(kFailedBefore) + ")") == "true";
      },
      30s));
  EXPECT_TRUE(window_->screenshot(screenshots() + "/reopened-with-warning.png"));
  EXPECT_EQ(launcherDownloads(), 1u);
  EXPECT_TRUE(processesUnder(updater()).empty());
  EXPECT_TRUE(readFile(deployment_->launcher()) == original);
  EXPECT_TRUE(fs::exists(selfUpdateFile("failed.json")));
}

// The player deleted "Sorn-MMO.exe" while the launcher ran; another launcher is published.
// The next check counts the missing file as differing and hands over; with nothing to keep,
// the updater puts the published launcher in the empty place and starts it.
TEST_F(LauncherSelfUpdate, ADeletedLauncherFileGivesWayToThePublishedOne) {
  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->waitForButton("安裝遊戲")) << seen();
  const std::string published =
      publish(readFile(deployment_->launcher()) + "\nanother build of the same version\n");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(fs::remove(deployment_->launcher()));
  FolderWatch ready(selfUpdateFile("ready"));

  // The check that the page's retry starts.
  window_->execute("window.sorn.call('CheckForUpdates'); return true;");
  const pid_t next = startedByUpdater();
  ASSERT_GT(next, 0);
  ASSERT_TRUE(fs::exists(deployment_->launcher())) << "no launcher at all; " << selfUpdateFolder();
  EXPECT_TRUE(readFile(deployment_->launcher()) == readFile(published))
      << "the launcher in place is not the published one; " << selfUpdateFolder();
  const std::string session = wordValue(commandLine(next), "--self-update-session=");
  EXPECT_TRUE(ready.arrived(session + ".json")) << "no ready marker for " << session;
  EXPECT_EQ(filesLeft(), std::vector<std::string>{"updater.lock"}) << selfUpdateFolder();
  EXPECT_TRUE(windowShown(next, "published-launcher")) << "no window of launcher " << next;
}

// A published launcher whose window cannot open (the real program, started by its script
// without a display), and the updater killed right after it started it, as a log-off kills
// it. The new launcher is in place and nobody watches it. The player starts the launcher again
// (that broken one): before any window it hands itself back to the updater, which starts it
// once more under watch, sees it end without confirming, puts the previous launcher back and
// records the failure. Opened again, the previous launcher comes up with the warning.
TEST_F(LauncherSelfUpdate,
       AnInterruptedUpdateToALauncherThatCannotComeUpIsTakenBackAtTheNextStart) {
  const std::string original = readFile(deployment_->launcher());
  // The real program beside the launcher, so that the folders it works in are the launcher's.
  const std::string program = deployment_->get("LAUNCHER_DIR") + "/windowless-launcher";
  sorn::testing::writeFile(program, original);
  makeExecutable(program);
  const std::string killed = dir_ / "updater-killed";
  const std::string broken = publish(
      "#!/bin/sh\n"
      "# Started by the updater the first time, it ends that updater first.\n"
      "case \"$*\" in *--self-update-session=*)\n"
      "  if [ ! -e '" +
      killed + "' ]; then : > '" + killed +
      "'; kill -9 \"$PPID\"; fi ;;\n"
      "esac\n"
      "exec env -u DISPLAY -u WAYLAND_DISPLAY \"$(dirname \"$0\")/windowless-launcher\" \"$@\"\n");
  ASSERT_FALSE(HasFailure());
  const auto settled = [&] {
    return processesUnder(updater()).empty() && processesUnder(program).empty() &&
           processesUnder(deployment_->launcher()).empty();
  };

  ASSERT_TRUE(window_->start()) << window_->error();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(killed) && settled(); }, kSlow))
      << "the updater did not start the new launcher; " << selfUpdateFolder();
  window_->close();
  ASSERT_TRUE(readFile(deployment_->launcher()) == readFile(broken))
      << "the new launcher is not in place; " << selfUpdateFolder();
  EXPECT_TRUE(fs::exists(selfUpdateFile("applied.json"))) << selfUpdateFolder();
  EXPECT_TRUE(readFile(selfUpdateFile("previous/Sorn-MMO.exe")) == original);

  // The player starts the launcher again.
  EXPECT_EQ(run({deployment_->launcher()}, logs_ + "/broken-launcher.log"), 0);
  ASSERT_TRUE(
      waitUntil([&] { return fs::exists(selfUpdateFile("failed.json")) && settled(); }, kSlow))
      << selfUpdateFolder();
  expectTakenBack(original, broken);

  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->waitForButton("安裝遊戲")) << seen();
  EXPECT_EQ(window_->text("warning"), kFailedBefore);
  fs::create_directories(screenshots());
  EXPECT_TRUE(window_->screenshot(screenshots() + "/previous-launcher-back.png"));
  EXPECT_EQ(launcherDownloads(), 1u);
}

}  // namespace
}  // namespace sorn::e2e
