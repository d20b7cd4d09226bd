#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/process.h"

namespace sorn::platform {
namespace {

TEST(SameWindowsPath, FollowsWindowsRulesForCaseSeparatorsAndRelativeParts) {
  const std::string cwd = "C:\\Games\\Sorn";
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"C:\\Games\\Sorn\\SornMMO\\game", "C:\\Games\\Sorn\\SornMMO\\game", true},
      {"C:\\Games\\Sorn\\SornMMO\\game", "c:\\games\\sorn\\sornmmo\\GAME", true},
      {"C:\\Games\\Sorn\\SornMMO\\Kelv-x64.exe", "C:/Games/Sorn/SornMMO/KELV-X64.EXE", true},
      {"C:\\Games\\Sorn\\SornMMO\\\\game", "C:\\Games\\Sorn\\.\\SornMMO\\sub\\..\\game", true},
      {"C:\\Games\\Sorn\\SornMMO\\game", "SornMMO\\game", true},    // against cwd
      {"C:\\Games\\Sorn\\SornMMO\\game", "C:SornMMO\\game", true},  // current drive
      {"C:\\SornMMO\\game", "\\SornMMO\\game", true},               // current drive's root
      {"D:\\SornMMO\\game", "D:SornMMO\\game", true},               // other drive: its root
      {"C:\\Games\\Sorn\\SornMMO\\game", "C:\\Games\\Sorn\\SornMMO\\game.", true},
      {"C:\\Games\\Sorn\\SornMMO\\game", "C:\\Games\\Sorn\\SornMMO\\game  ", true},
      {"C:\\..\\..\\SornMMO", "C:\\SornMMO", true},  // ".." stops at the root
      {"\\\\server\\share\\SornMMO\\game", "//SERVER/share/sornmmo/game", true},
      {"\\\\server\\share", "\\\\server\\share\\", true},
      {"C:\\Games\\Sorn\\SornMMO\\game", "C:\\Games\\Sorn\\SornMMO\\sub\\game", false},
      {"C:\\Games\\Sorn\\SornMMO\\game", "D:\\Games\\Sorn\\SornMMO\\game", false},
      {"C:\\Games\\Sorn\\SornMMO\\game", "C:\\Games\\Sorn\\SornMMO\\game.exe", false},
      {"C:\\Games\\Sorn\\SornMMO\\game", "\\\\server\\share\\SornMMO\\game", false},
      {"C:\\Games\\Sorn\\game", std::string("C:\\Games\\Sorn\\game") + '\0' + "x", false},  // NUL
      // Unicode simple case folding, beyond ASCII.
      {"C:\\Spiele\\ÄÖÜ\\game", "c:\\spiele\\äöü\\game", true},
      {"C:\\ΣΟΡΝ\\game", "C:\\σορν\\game", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameWindowsPath(c.a, c.b, cwd), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(sameWindowsPath(c.b, c.a, cwd), c.same) << c.b << " vs " << c.a;
  }
}

TEST(SameWindowsPath, RelativePathsNeedAnAbsoluteCurrentFolder) {
  EXPECT_FALSE(sameWindowsPath("game", "game", "relative\\cwd"));
  EXPECT_TRUE(sameWindowsPath("C:\\game", "c:\\GAME", "relative\\cwd"));
  EXPECT_TRUE(sameWindowsPath("game", "\\\\srv\\s\\dir\\game", "\\\\srv\\s\\dir"));
}

TEST(WindowsRelativePath, TrimsAsWin32DoesBeforeAnyFileCall) {
  const std::pair<const char*, const char*> cases[] = {
      {"Data/pack.sorn", "Data/pack.sorn"},
      {"Data\\pack.sorn", "Data/pack.sorn"},
      {"Data./pack.sorn. ", "Data/pack.sorn"},
      {"Data../x", "Data../x"},
      {"Data /x", "Data /x"},  // only the last name loses its blanks
      {"a/./b/../c", "a/c"},
      {"../x", "x"},
      {"...", ""},
      {"", ""},
  };
  for (const auto& [relative, want] : cases)
    EXPECT_EQ(windowsRelativePath(relative), want) << relative;
}

}  // namespace
}  // namespace sorn::platform
