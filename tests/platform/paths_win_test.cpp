// Lexical paths with Windows rules: both separators read, "\" written, the volume kept.

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"

namespace sorn::platform {
namespace {

TEST(PathsWin, CleanPathKeepsTheVolumeAndFoldsTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"C:", "C:"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\..\\a", "C:\\a"},
      {"c:/Games//SornMMO/./.launcher\\state.json", "c:\\Games\\SornMMO\\.launcher\\state.json"},
      {"C:\\a\\b\\..\\..\\..", "C:\\"},
      {"a/b/../../..", ".."},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"//server/share/", "\\\\server\\share\\"},
      {"\\a\\.\\b\\", "\\a\\b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cleanPath(c.in), c.want) << "cleanPath(\"" << c.in << "\")";
}

TEST(PathsWin, JoinDirAndBase) {
  EXPECT_EQ(joinPath("C:\\Games", "SornMMO"), "C:\\Games\\SornMMO");
  EXPECT_EQ(nativeJoin("C:\\Games\\SornMMO", "Data/pak/00.pak"),
            "C:\\Games\\SornMMO\\Data\\pak\\00.pak");
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"C:\\", "C:\\", "\\"},
      {"C:\\game", "C:\\", "game"},
      {"C:\\a/b\\game.exe", "C:\\a\\b", "game.exe"},
      {"C:\\a\\b\\", "C:\\a\\b", "b"},
      {"\\\\server\\share\\x", "\\\\server\\share\\", "x"},
      {"game", ".", "game"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirName(c.in), c.dir) << "dirName(\"" << c.in << "\")";
    EXPECT_EQ(baseName(c.in), c.base) << "baseName(\"" << c.in << "\")";
  }
}

TEST(PathsWin, AbsolutePathUsesTheCurrentFolder) {
  auto cwd = absolutePath(".");
  ASSERT_TRUE(cwd) << cwd.error().text();
  EXPECT_EQ(cwd->substr(1, 2), ":\\");
  EXPECT_EQ(absolutePath("sub\\..\\file").value_or(""), joinPath(*cwd, "file"));
  EXPECT_EQ(absolutePath("D:\\x\\.\\y\\..\\z\\").value_or(""), "D:\\x\\z");
}

}  // namespace
}  // namespace sorn::platform
