// kelv.ini's save with links planted beside it (POSIX links; settings_test.cpp holds the rest).

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "game/settings.h"
#include "platform/files.h"
#include "support/temp_dir.h"

using namespace sorn;
using namespace sorn::game;
using sorn::testing::readFile;
using sorn::testing::TempDir;
using sorn::testing::writeFile;

namespace {

// A leftover temporary file of that name, a file or a link planted there, is removed first and
// the temporary made anew: nothing is written through the link, and kelv.ini is a plain file.
TEST(SaveLauncherSettings, ALeftoverTemporaryOrLinkIsRemovedAndNeverWrittenThrough) {
  for (const char* leftover : {"file", "link", "dangling link"}) {
    SCOPED_TRACE(leftover);
    TempDir root, outside;
    writeFile(root / "kelv.ini", "texture 1\n");
    writeFile(outside / "precious", "outside");
    const std::string temp = root / "kelv.ini.launcher-new";
    if (std::string_view(leftover) == "file")
      writeFile(temp, "half a save");
    else
      ASSERT_EQ(
          ::symlink((outside / (std::string_view(leftover) == "link" ? "precious" : "new")).c_str(),
                    temp.c_str()),
          0);

    auto saved = saveLauncherSettings(root.path(), defaultLauncherSettings());
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(readFile(outside / "precious"), "outside");
    EXPECT_FALSE(platform::exists(outside / "new"));
    EXPECT_EQ(platform::stat(root / "kelv.ini", platform::Follow::NoLinks)->kind,
              platform::FileKind::File);
    EXPECT_EQ(readLauncherSettings(root.path()).value(), defaultLauncherSettings());
    EXPECT_EQ(platform::listDir(root.path()).value(), std::vector<std::string>{"kelv.ini"});
  }
}

}  // namespace
