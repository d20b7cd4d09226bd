// The settings calls on the game folder of the backend.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "backend/launcher_backend.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace sorn::backend {
namespace {

using game::LauncherSettings;

std::shared_ptr<LauncherBackend> newBackend(const sorn::testing::TempDir& dir) {
  return NewLauncherBackend(dir.path(), dir / "SornMMO", SkipSelfUpdateOnce::No, [] {
    return Result<BackendConfig>(BackendConfig{"http://127.0.0.1:1", {}});
  });
}

TEST(BackendSettings, WithoutAClientDefaultsAndARefusedSave) {
  sorn::testing::TempDir dir;
  auto backend = newBackend(dir);
  EXPECT_EQ(backend->GetSettings().value(), game::defaultLauncherSettings());
  auto saved = backend->SaveSettings(game::defaultLauncherSettings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "請先安裝遊戲，再儲存設定");
  EXPECT_FALSE(platform::exists(dir / "SornMMO"));
}

TEST(BackendSettings, SavesAtTheSameMomentAreTakenOneAfterTheOther) {
  sorn::testing::TempDir dir;
  sorn::testing::writeFile(dir / "SornMMO/kelv.ini", "[video]\nwidth=1280\n");
  auto backend = newBackend(dir);

  LauncherSettings a = game::defaultLauncherSettings();
  a.Resolution = "1920x1080";
  LauncherSettings b = a;
  b.Texture = 0;
  b.Fullscreen = true;
  // Unserialised, one save's rename takes the other's temporary file away from under it.
  std::vector<std::jthread> savers;
  std::atomic<int> failures{0};
  for (const LauncherSettings* s : {&a, &b})
    savers.emplace_back([&, s] {
      for (int i = 0; i < 40; ++i)
        if (!backend->SaveSettings(*s))
          failures++;
    });
  savers.clear();

  EXPECT_EQ(failures.load(), 0);
  auto read = backend->GetSettings();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(*read == a || *read == b);
  EXPECT_EQ(platform::listDir(dir / "SornMMO").value(), std::vector<std::string>{"kelv.ini"});
  EXPECT_TRUE(
      sorn::testing::readFile(dir / "SornMMO/kelv.ini").starts_with("[video]\nwidth=1280\n"));
}

}  // namespace
}  // namespace sorn::backend
