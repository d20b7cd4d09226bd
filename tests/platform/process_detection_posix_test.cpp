#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace sorn::platform {
namespace {

using sorn::testing::TempDir;

// A copy of sleep started as `name` from `dir`; killed and reaped on every way out.
class RunningCopy {
 public:
  RunningCopy(const std::string& dir, const std::string& name) : path_(joinPath(dir, name)) {
    auto bytes = readFile("/bin/sleep");
    EXPECT_TRUE(bytes) << bytes.error().text();
    sorn::testing::writeFile(path_, bytes.value_or(""));
    ::chmod(path_.c_str(), 0755);
    auto p = spawn({.program = path_, .args = {"30"}});
    EXPECT_TRUE(p) << p.error().text();
    if (p)
      process_ = *p;
    // Until exec has happened the child still runs the test binary's image.
    for (int i = 0; i < 500 && processImagePath(uint32_t(process_.pid())) != path_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~RunningCopy() { stop(); }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  void stop() {
    if (process_.pid() <= 0 || stopped_)
      return;
    stopped_ = true;
    ::kill(process_.pid(), SIGKILL);
    (void)process_.wait();
  }
  // Ends the program but leaves it unreaped, as a zombie.
  void killOnly() {
    ::kill(process_.pid(), SIGKILL);
    const std::string stat = "/proc/" + std::to_string(process_.pid()) + "/stat";
    for (int i = 0; i < 500; ++i) {
      std::string line = readFile(stat).value_or("");
      size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the killed program did not become a zombie";
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Process process_;
  bool stopped_ = false;
};

// Other tests of this machine start and kill copies named "game" too, and a matching program
// caught while it ends counts as running. Such strangers can only add a passing "true", so a
// "false" is taken as soon as one look gives it.
bool runningAfterSettling(const std::string& directory, const std::vector<std::string>& names) {
  for (int look = 0; look < 50; ++look) {
    if (!processRunningInDirectory(directory, names))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(ProcessDetection, FindsTheClientOnlyInItsOwnFolderUnderItsOwnName) {
  TempDir tmp;
  const std::string root = tmp / "SornMMO";
  ASSERT_TRUE(makeDirs(root + "/sub"));
  ASSERT_TRUE(makeDirs(tmp / "Other"));
  RunningCopy game(root, "game");
  const std::vector<std::string> clientNames = {"game", "Kelv-x64.exe"};

  struct Case {
    std::string directory;
    std::vector<std::string> names;
    bool want;
  } cases[] = {
      {root, clientNames, true},
      {root, {"GAME"}, true},                           // names compare without letter case
      {root + "/", clientNames, true},                  // trailing separator
      {tmp / "SornMMO/./sub/..//", clientNames, true},  // "." and ".." parts
      {tmp / "SORNMMO", clientNames, false},            // POSIX folders keep their letter case
      {root + "/sub", clientNames, false},              // a subfolder
      {tmp.path(), clientNames, false},                 // the parent
      {tmp / "Other", clientNames, false},              // another folder
      {root, {"game.exe"}, false},                      // the name with an extension
      {root, {"Kelv-x64.exe"}, false},
      {root, {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.want ? processRunningInDirectory(c.directory, c.names)
                     : runningAfterSettling(c.directory, c.names),
              c.want)
        << c.directory << " names[0]=" << (c.names.empty() ? "" : c.names[0]);

  game.stop();
  EXPECT_FALSE(runningAfterSettling(root, clientNames));
}

// The kernel reports the image with every link resolved; the folder asked about may reach the
// same place through links (the launcher folder, or a game folder moved to another drive).
TEST(ProcessDetection, FindsTheClientThroughALinkedFolder) {
  TempDir tmp;
  const std::string root = tmp / "drive/SornMMO";
  ASSERT_TRUE(makeDirs(root));
  ASSERT_TRUE(makeDirs(tmp / "launcher"));
  ASSERT_TRUE(makeDirs(tmp / "other"));
  ASSERT_EQ(::symlink(root.c_str(), (tmp / "launcher/SornMMO").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "launcher").c_str(), (tmp / "linked-launcher").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "other").c_str(), (tmp / "linked-other").c_str()), 0);
  RunningCopy game(root, "game");
  const std::vector<std::string> clientNames = {"game", "Kelv-x64.exe"};

  EXPECT_TRUE(processRunningInDirectory(tmp / "launcher/SornMMO", clientNames));
  EXPECT_TRUE(processRunningInDirectory(tmp / "linked-launcher/SornMMO/", clientNames));
  EXPECT_FALSE(runningAfterSettling(tmp / "linked-launcher", clientNames));
  EXPECT_FALSE(runningAfterSettling(tmp / "linked-other", clientNames));
  EXPECT_FALSE(runningAfterSettling(tmp / "launcher/SornMMO", {"Kelv-x64.exe"}));
}

TEST(ProcessDetection, MatchesAnExtensionedNameAndAReplacedImage) {
  TempDir tmp;
  const std::string root = tmp / "SornMMO";
  RunningCopy client(root, "Kelv-x64.exe");
  EXPECT_TRUE(processRunningInDirectory(root, {"game", "KELV-X64.EXE"}));
  EXPECT_FALSE(runningAfterSettling(root, {"Kelv-x64"}));

  // The file is gone from disk while the program still runs from that folder.
  ASSERT_TRUE(removeFile(client.path()));
  EXPECT_TRUE(processRunningInDirectory(root, {"kelv-x64.exe"}));
}

TEST(ProcessDetection, AnEndedUnreapedProgramIsNotRunning) {
  TempDir tmp;
  const std::string root = tmp / "SornMMO";
  RunningCopy game(root, "game");
  ASSERT_TRUE(processRunningInDirectory(root, {"game"}));
  game.killOnly();
  EXPECT_FALSE(runningAfterSettling(root, {"game"}));
  EXPECT_FALSE(runningAfterSettling(tmp / "elsewhere", {"game"}));
}

TEST(ProcessDetection, OwnProcessIsExaminedLikeAnyOther) {
  auto self = processImagePath(currentProcessId());
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_TRUE(processRunningInDirectory(dirName(*self), {baseName(*self)}));
  EXPECT_FALSE(runningAfterSettling(dirName(*self), {"game", "Kelv-x64.exe"}));
}

}  // namespace
}  // namespace sorn::platform
