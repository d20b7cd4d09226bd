#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "platform/files.h"

namespace sorn::platform {
namespace {

TEST(Paths, CleanPathFoldsDotsDoubledAndTrailingSeparators) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"./abc", "abc"},
      {"abc/./def", "abc/def"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"../../abc", "../../abc"},
      {"/../abc", "/abc"},
      {"/abc/../../def", "/def"},
      {"abc/../../def/./ghi/", "../def/ghi"},
      {"/games/SornMMO/./.launcher//state.json", "/games/SornMMO/.launcher/state.json"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cleanPath(c.in), c.want) << "cleanPath(\"" << c.in << "\")";
}

TEST(Paths, JoinDirAndBase) {
  EXPECT_EQ(joinPath("/games", "SornMMO"), "/games/SornMMO");
  EXPECT_EQ(joinPath("/games/", "/SornMMO/"), "/games/SornMMO");
  EXPECT_EQ(joinPath("/games/SornMMO", "../other"), "/games/other");
  EXPECT_EQ(joinPath("", "a/b"), "a/b");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(nativeJoin("/root", "data/pak/00.pak"), "/root/data/pak/00.pak");
  EXPECT_EQ(nativeJoin("/root", "."), "/root");

  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"game", ".", "game"},
      {"/game", "/", "game"},
      {"/a/b/game", "/a/b", "game"},
      {"/a//b/./game", "/a/b", "game"},
      {"/a/b/", "/a/b", "b"},
      {"a/b///", "a/b", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirName(c.in), c.dir) << "dirName(\"" << c.in << "\")";
    EXPECT_EQ(baseName(c.in), c.base) << "baseName(\"" << c.in << "\")";
  }
}

TEST(Paths, AbsolutePathUsesTheCurrentFolder) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;

  EXPECT_EQ(absolutePath("/x/./y/../z/"), "/x/z");
  EXPECT_EQ(absolutePath("sub/../file"), joinPath(cwd, "file"));
  EXPECT_EQ(absolutePath(""), cleanPath(cwd));
  EXPECT_EQ(absolutePath("."), cleanPath(cwd));
}

}  // namespace
}  // namespace sorn::platform
