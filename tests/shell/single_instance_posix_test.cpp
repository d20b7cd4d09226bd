#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "shell/launch_inbox.h"
#include "support/temp_dir.h"

namespace sorn::shell {
namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "sorn-mmo-app-v2-0123456789abcdef0123456789abcdef";

TEST(SingleInstance, LaterLaunchesAreHandedToTheFirst) {
  sorn::testing::TempDir dir;
  const std::string folder = dir / "run";
  Inbox inbox;
  auto first = claimInstance(folder, kKey, {{"ignored"}, "/"}, inbox.callback());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const Launch second{{"--self-update-session=s", "ünï \"quoted\"", ""}, "/some/where"};
  auto handed = claimInstance(folder, kKey, second, [](Launch) { ADD_FAILURE(); });
  ASSERT_TRUE(handed) << handed.error().text();
  EXPECT_EQ(*handed, nullptr);
  EXPECT_EQ(inbox.waitForOne(), second);

  // Another key is another instance.
  auto other = claimInstance(folder, std::string(kKey) + "x", {}, [](Launch) {});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, nullptr);

  // Once the first has ended, the next launch is the first again.
  first->reset();
  Inbox next;
  auto again = claimInstance(folder, kKey, {}, next.callback());
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_NE(*again, nullptr);
  ASSERT_TRUE(claimInstance(folder, kKey, {{"a"}, "/b"}, [](Launch) {}));
  EXPECT_EQ(next.waitForOne(), (Launch{{"a"}, "/b"}));
}

TEST(SingleInstance, AStaleSocketDoesNotStopTheNextFirstLaunch) {
  sorn::testing::TempDir dir;
  // What a first launch that was killed leaves behind: the lock file (unlocked) and a socket
  // file nobody listens on.
  ASSERT_EQ(::mkdir((dir / "run").c_str(), 0700), 0);
  sorn::testing::writeFile(dir / ("run/" + std::string(kKey) + ".lock"), "");
  sorn::testing::writeFile(dir / ("run/" + std::string(kKey) + ".sock"), "");
  Inbox inbox;
  auto first = claimInstance(dir / "run", kKey, {}, inbox.callback());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);
  ASSERT_TRUE(claimInstance(dir / "run", kKey, {{"x"}, "/"}, [](Launch) {}));
  EXPECT_EQ(inbox.waitForOne(), (Launch{{"x"}, "/"}));
}

TEST(SingleInstance, RefusesAFolderOthersCanWrite) {
  sorn::testing::TempDir dir;
  const std::string folder = dir / "shared";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  auto r = claimInstance(folder, kKey, {}, [](Launch) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "runtime folder " + folder + " is not private to this user");
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_)
      set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A runtime folder that anyone may write (as /tmp is, where another user could make the name
// first) is passed over for a private one in the user's cache folder, made when missing; later
// launches find the first there.
TEST(SingleInstance, AForeignRuntimeFolderIsPassedOverForOneOfTheUsersOwn) {
  sorn::testing::TempDir dir;
  const std::string foreign = dir / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 01777), 0);
  ScopedEnvironment env(
      {{"XDG_RUNTIME_DIR", foreign}, {"XDG_CACHE_HOME", std::nullopt}, {"HOME", dir / "home"}});
  ASSERT_EQ(::mkdir((dir / "home").c_str(), 0700), 0);
  EXPECT_EQ(userRuntimeFolders(),
            (std::vector<std::string>{foreign, dir / "home/.cache/sorn-mmo"}));

  std::vector<std::string> refused;
  auto note = [&](const Error& e) { refused.push_back(e.text()); };
  Inbox inbox;
  auto first = claimUserInstance(kKey, {}, inbox.callback(), note);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(refused,
            std::vector<std::string>{"runtime folder " + foreign + " is not private to this user"});
  EXPECT_TRUE(platform::exists(dir / ("home/.cache/sorn-mmo/" + std::string(kKey) + ".lock")));
  EXPECT_FALSE(platform::exists(foreign + "/" + kKey + ".lock"));

  auto second = claimUserInstance(
      kKey, {{"again"}, "/"}, [](Launch) {}, note);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, nullptr);
  EXPECT_EQ(inbox.waitForOne(), (Launch{{"again"}, "/"}));
}

// With no folder of the user's own, the launch is told so and runs without the hand-over.
TEST(SingleInstance, WithoutAFolderOfTheUsersOwnTheClaimFailsForEveryFolder) {
  sorn::testing::TempDir dir;
  sorn::testing::writeFile(dir / "file", "");
  ScopedEnvironment env({{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CACHE_HOME", dir / "file"}});
  std::vector<std::string> refused;
  auto claimed = claimUserInstance(
      kKey, {}, [](Launch) {}, [&](const Error& e) { refused.push_back(e.text()); });
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().text(), "no runtime folder of this user's own could be used");
  EXPECT_EQ(refused.size(), 1u);
}

}  // namespace
}  // namespace sorn::shell
