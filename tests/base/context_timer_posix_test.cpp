// Linux lists a process's threads in /proc/self/task.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "base/context.h"

using namespace sorn;
using namespace std::chrono_literals;

namespace {

TEST(Context, DeadlinesShareOneTimerThread) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  auto first = Context::withTimeout(Context::background(), 1h);  // the timer is running now
  const auto before = threads();
  std::vector<ContextPtr> more;
  for (int i = 0; i < 20; ++i)
    more.push_back(Context::withTimeout(Context::background(), 1h + i * 1s));
  EXPECT_EQ(threads(), before);
}

}  // namespace
