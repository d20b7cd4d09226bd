// Single instance on Windows: the named mutex and the pipe that takes the hand-over.

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "shell/launch_inbox.h"
#include "shell/single_instance.h"

namespace sorn::shell {
namespace {

// Unique per run, so that a test run beside another cannot meet its instance.
std::string key(const char* suffix) {
  return "sorn-mmo-app-v2-test-" + std::to_string(platform::currentProcessId()) + suffix;
}

TEST(SingleInstanceWin, LaterLaunchesAreHandedToTheFirst) {
  const std::string k = key("a");
  Inbox inbox;
  auto first = claimInstance("", k, {{"ignored"}, "C:\\"}, inbox.callback());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);

  const Launch second{{"--self-update-session=s", "ünï \"quoted\"", ""}, "C:\\some\\where"};
  auto handed = claimInstance("", k, second, [](Launch) { ADD_FAILURE(); });
  ASSERT_TRUE(handed) << handed.error().text();
  EXPECT_EQ(*handed, nullptr);
  EXPECT_EQ(inbox.waitForOne(), second);
  // The pipe serves one hand-over after another.
  ASSERT_TRUE(claimInstance("", k, {{"third"}, "D:\\"}, [](Launch) {}));
  EXPECT_EQ(inbox.waitForOne(), (Launch{{"third"}, "D:\\"}));

  // Another key is another instance.
  auto other = claimInstance("", key("b"), {}, [](Launch) {});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(*other, nullptr);

  // Once the first has ended, the next launch is the first again.
  first->reset();
  Inbox next;
  auto again = claimInstance("", k, {}, next.callback());
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_NE(*again, nullptr);
  ASSERT_TRUE(claimInstance("", k, {{"a"}, "C:\\b"}, [](Launch) {}));
  EXPECT_EQ(next.waitForOne(), (Launch{{"a"}, "C:\\b"}));
}

}  // namespace
}  // namespace sorn::shell
