#include "app/aspect_ratio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorn::app {
namespace {

// A 1280x720 client area at (100, 100) with an 8 px frame at the sides and bottom and a 31 px
// caption: the window is 1296x759.
constexpr LauncherRect kClient{0, 0, 1280, 720};
constexpr LauncherRect kWindow{100, 100, 1396, 859};
constexpr int32_t kFrameW = 16, kFrameH = 39;

TEST(ConstrainLauncherRect, DragsKeepTheClientAreaAt16By9) {
  struct Case {
    std::string what;
    int32_t edge;
    LauncherRect proposed;
    LauncherRect want;
  };
  const std::vector<Case> cases = {
      {"right edge to a client width of 1600",
       kSizeRight,
       {100, 100, 100 + 1600 + kFrameW, 859},
       {100, 100, 100 + 1600 + kFrameW, 100 + 900 + kFrameH}},
      {"right edge to 961: 540.56 rounds to 541",
       kSizeRight,
       {100, 100, 100 + 961 + kFrameW, 859},
       {100, 100, 100 + 961 + kFrameW, 100 + 541 + kFrameH}},
      {"left edge: the bottom follows",
       kSizeLeft,
       {1396 - 1600 - kFrameW, 100, 1396, 859},
       {1396 - 1600 - kFrameW, 100, 1396, 100 + 900 + kFrameH}},
      {"bottom edge to 541: the right side moves to 962",
       kSizeBottom,
       {100, 100, 1396, 100 + 541 + kFrameH},
       {100, 100, 100 + 962 + kFrameW, 100 + 541 + kFrameH}},
      {"top edge: the right side moves",
       kSizeTop,
       {100, 859 - 900 - kFrameH, 1396, 859},
       {100, 859 - 900 - kFrameH, 100 + 1600 + kFrameW, 859}},
      {"top-left corner mostly sideways: the left stays, the top moves",
       kSizeTopLeft,
       {1396 - 1600 - kFrameW, 90, 1396, 859},
       {1396 - 1600 - kFrameW, 859 - 900 - kFrameH, 1396, 859}},
      {"top-left corner mostly downwards: the top stays, the left moves",
       kSizeTopLeft,
       {90, 859 - 540 - kFrameH, 1396, 859},
       {1396 - 960 - kFrameW, 859 - 540 - kFrameH, 1396, 859}},
      {"top-left corner upwards: the left moves",
       kSizeTopLeft,
       {98, 859 - 900 - kFrameH, 1396, 859},
       {1396 - 1600 - kFrameW, 859 - 900 - kFrameH, 1396, 859}},
      {"bottom-right corner, equal change in 16:9 terms: the width leads",
       kSizeBottomRight,
       {100, 100, 100 + 1296 + kFrameW, 100 + 729 + kFrameH},
       {100, 100, 100 + 1296 + kFrameW, 100 + 729 + kFrameH}},
      {"an unknown edge: the height leads",
       0,
       {100, 100, 1396, 100 + 900 + kFrameH},
       {100, 100, 100 + 1600 + kFrameW, 100 + 900 + kFrameH}},
      {"no client width left: unchanged",
       kSizeRight,
       {100, 100, 100 + kFrameW, 859},
       {100, 100, 100 + kFrameW, 859}},
      {"no client height left: unchanged",
       kSizeBottom,
       {100, 100, 1396, 100 + kFrameH},
       {100, 100, 1396, 100 + kFrameH}},
  };
  for (const Case& c : cases) {
    LauncherRect rect = c.proposed;
    constrainLauncherRect(kWindow, kClient, c.edge, rect);
    EXPECT_EQ(rect, c.want) << c.what << ": got " << rect.left << "," << rect.top << ","
                            << rect.right << "," << rect.bottom;
  }
}

TEST(ConstrainLauncherRect, WrapsLike32BitArithmetic) {
  // 9 * 300000000 overflows 32 bits; the window procedure wraps, and so do we (no trap under
  // the sanitizers).
  LauncherRect rect{0, 0, 300000000, 100};
  constrainLauncherRect({0, 0, 0, 0}, {0, 0, 0, 0}, kSizeRight, rect);
  const int32_t wrapped = static_cast<int32_t>(uint32_t(9u * 300000000u + 8u)) / 16;
  EXPECT_EQ(rect.bottom, wrapped);
}

TEST(AspectRatioConstraint, InstallsOnceAndRemovesWhatItInstalled) {
  int window = 0;
  std::vector<std::string> calls;
  bool found = false, installs = false;
  AspectRatioConstraint constraint({
      .findWindow = [&]() -> void* { return found ? &window : nullptr; },
      .install =
          [&](void* w) {
            calls.push_back(w == &window ? "install" : "install other");
            return installs;
          },
      .uninstall = [&](void*) { calls.push_back("uninstall"); },
  });

  constraint.uninstall();  // nothing installed: nothing happens
  auto r = constraint.install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "launcher window is not ready");

  found = true;
  r = constraint.install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not install launcher resize handler");
  EXPECT_FALSE(constraint.installed());

  installs = true;
  EXPECT_TRUE(constraint.install());
  EXPECT_TRUE(constraint.install());  // the second install changes nothing
  EXPECT_TRUE(constraint.installed());
  constraint.uninstall();
  constraint.uninstall();
  EXPECT_FALSE(constraint.installed());
  EXPECT_EQ(calls, (std::vector<std::string>{"install", "install", "uninstall"}));
}

}  // namespace
}  // namespace sorn::app
