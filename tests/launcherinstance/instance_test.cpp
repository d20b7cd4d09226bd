#include "launcherinstance/instance.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace sorn::launcherinstance {
namespace {

TEST(InstanceID, SpellingsOfOneFolderShareTheIdentity) {
  // Independently computed: printf %s /games/sorn | sha256sum
  const std::string want = "sorn-mmo-app-v2-da4fbebe6031a02d361400a355af7781";
  for (const char* folder : {"/games/sorn", "/Games/Sorn", "/GAMES/SORN/", "/Games/./Sorn",
                             "/Games//Sorn", "//Games/x/../Sorn/.", "/../Games/Sorn"})
    EXPECT_EQ(InstanceID(folder), want) << folder;

  // Lower-casing is Unicode-wide: printf %s '/spiele/äöü' | sha256sum
  EXPECT_EQ(InstanceID("/Spiele/ÄÖÜ"), "sorn-mmo-app-v2-73059f704cd138756f78ce9e0b8e2c45");
}

TEST(InstanceID, OtherFoldersAndRelativePaths) {
  EXPECT_NE(InstanceID("/games/sorn"), InstanceID("/games/sorn2"));
  EXPECT_NE(InstanceID("/games/sorn"), InstanceID("/games/sorn/SornMMO"));
  EXPECT_NE(InstanceID("/games/sorn"), InstanceID("/games"));

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(InstanceID("launcher/copy"), InstanceID(std::string(cwd) + "/launcher/copy"));
  EXPECT_EQ(InstanceID(""), InstanceID(cwd));

  for (const char* folder : {"/", "relative", "/games/sorn", "/Ünïcode/フォルダ"}) {
    const std::string id = InstanceID(folder);
    ASSERT_EQ(id.size(), 48u) << id;
    EXPECT_TRUE(id.starts_with("sorn-mmo-app-v2-")) << id;
    EXPECT_TRUE(isLowerHex(std::string_view(id).substr(16), 32)) << id;
  }
}

TEST(GameRoot, IsTheSornMMOSubfolderOfTheLauncherFolder) {
  struct Case {
    const char* launcher;
    const char* game;
  } cases[] = {
      {"/opt/sorn", "/opt/sorn/SornMMO"},
      {"/opt/sorn/", "/opt/sorn/SornMMO"},
      {"/opt/./sorn//", "/opt/sorn/SornMMO"},
      {"/", "/SornMMO"},
      {"/opt/sorn/SornMMO", "/opt/sorn/SornMMO/SornMMO"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GameRoot(c.launcher), c.game) << c.launcher;
    EXPECT_NE(platform::cleanPath(c.launcher), GameRoot(c.launcher));
  }
}

TEST(ClientRoot, IsTheRunningExecutablesFolder) {
  auto root = ClientRoot();
  ASSERT_TRUE(root) << root.error().text();
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*root, platform::dirName(*exe));
  EXPECT_EQ(root->front(), '/');
}

// Started as the child of the next test, the binary reports its client root and leaves.
[[maybe_unused]] const bool kReportedAsChild = [] {
  const char* out = std::getenv("SORN_CLIENT_ROOT_OUT");
  if (!out)
    return false;
  auto root = ClientRoot();
  std::ofstream(out, std::ios::binary) << root.value_or("error");
  std::_Exit(root ? 0 : 1);
}();

TEST(ClientRoot, IsTheFolderOfTheLinkTheLauncherWasStartedThrough) {
  sorn::testing::TempDir tmp;
  auto image = platform::processImagePath(platform::currentProcessId());
  ASSERT_TRUE(image);
  ASSERT_TRUE(platform::makeDirs(tmp / "Launcher Folder"));
  const std::string link = tmp / "Launcher Folder/Sorn-MMO.exe";
  ASSERT_EQ(::symlink(image->c_str(), link.c_str()), 0);

  ASSERT_EQ(::setenv("SORN_CLIENT_ROOT_OUT", (tmp / "root").c_str(), 1), 0);
  auto child = platform::spawn({.program = link, .args = {"--gtest_list_tests"}});
  ::unsetenv("SORN_CLIENT_ROOT_OUT");
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_EQ(*child->wait(), 0);
  EXPECT_EQ(sorn::testing::readFile(tmp / "root"), tmp / "Launcher Folder");
}

}  // namespace
}  // namespace sorn::launcherinstance
