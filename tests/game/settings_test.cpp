#include "game/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/fileops.h"
#include "platform/files.h"
#include "support/temp_dir.h"

using namespace sorn;
using namespace sorn::game;
using sorn::testing::readFile;
using sorn::testing::TempDir;
using sorn::testing::writeFile;

namespace {

LauncherSettings with(void (*change)(LauncherSettings&)) {
  LauncherSettings s = defaultLauncherSettings();
  change(s);
  return s;
}

// Every known key, as a save writes them for the defaults (resolution aside).
const std::string kDefaultTail =
    "fullscreen 0\ntexture 1\nview 0\ndetail 0\ndistant 0\nshadow 0\ninactiverender 0\n"
    "antialiasing 1\nanisotropic 1\n32bitmode 0";

}  // namespace

TEST(ParseLauncherSettings, ReadsKnownKeysAndForgivesTheRest) {
  struct Case {
    std::string name;
    std::string text;
    LauncherSettings want;
  };
  const Case cases[] = {
      {"empty file", "", defaultLauncherSettings()},
      {"every key, CR LF",
       "resolution 1920 1080\r\nfullscreen 1\r\ntexture 0\r\nview 1\r\ndetail 1\r\ndistant 1\r\n"
       "shadow 1\r\ninactiverender 1\r\nantialiasing 0\r\nanisotropic 0\r\n",
       {"1920x1080", true, 0, 1, 1, 1, 1, true, false, false}},
      {"key in capitals with a remark", "TEXTURE 0 // low\nFullScreen 1", with([](auto& s) {
         s.Texture = 0;
         s.Fullscreen = true;
       })},
      {"commented key", "// texture 0\n//shadow 1", defaultLauncherSettings()},
      {"32bitmode is no setting", "32bitmode 1", defaultLauncherSettings()},
      {"booleans other than 1", "fullscreen true\nantialiasing 01\nanisotropic 0",
       with([](auto& s) { s.Antialiasing = s.Anisotropic = false; })},
      {"numbers that are not numbers", "texture high\nview 1.5\ndetail +\nshadow 0x1",
       with([](auto& s) { s.Texture = 0; })},
      {"signed and clamped numbers",
       "texture +7\nview -3\ndetail 99999999999999999999\ndistant -99999999999999999999\n"
       "shadow -9223372036854775808",
       with([](auto& s) {
         s.Texture = 7;
         s.View = -3;
         s.Detail = INT64_MAX;
         s.Distant = INT64_MIN;
         s.Shadow = INT64_MIN;
       })},
      {"resolution as one word", "resolution 1280x720", defaultLauncherSettings()},
      {"key without value", "texture\nresolution", defaultLauncherSettings()},
      {"last line of a key wins", "texture 0\ntexture 5", with([](auto& s) { s.Texture = 5; })},
      {"Unicode white space between words",
       "\xE3\x80\x80texture\xC2\xA0"
       "3\t\nresolution\xE2\x80\x83"
       "800 600 extra",
       with([](auto& s) {
         s.Texture = 3;
         s.Resolution = "800x600";
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseLauncherSettings(c.text), c.want);
  }
}

TEST(UpdateLauncherINI, RewritesKnownLinesKeepsOthersAndAppendsTheMissing) {
  struct Case {
    std::string name;
    std::string text;
    LauncherSettings settings;
    std::string want;
  };
  const std::string all =
      "resolution 1600 900\nfullscreen 0\ntexture 1\nview 0\ndetail 0\ndistant 0\nshadow 0\n"
      "inactiverender 0\nantialiasing 1\nanisotropic 1\n32bitmode 0";
  const Case cases[] = {
      {"complete file, final line end kept", all + "\n", defaultLauncherSettings(), all + "\n"},
      {"CR LF becomes LF; other lines keep their bytes, a lone CR too",
       "[video]\r\nTEXTURE   0  // low\r\nname \xFF\xFE odd\r\r\n// texture 9\r\n\r\n",
       with([](auto& s) { s.Texture = 2; }),
       "[video]\nTEXTURE 2\nname \xFF\xFE odd\r\n// texture 9\n\n\nresolution 1600 900\n"
       "fullscreen 0\nview 0\ndetail 0\ndistant 0\nshadow 0\ninactiverender 0\n"
       "antialiasing 1\nanisotropic 1\n32bitmode 0"},
      {"missing keys after an empty line when the file ended with a line end",
       "resolution 1600 900\nfullscreen 0\ntexture 1\nview 0\ndetail 0\ndistant 0\nshadow 0\n"
       "inactiverender 0\nanisotropic 1\n",
       defaultLauncherSettings(),
       "resolution 1600 900\nfullscreen 0\ntexture 1\nview 0\ndetail 0\ndistant 0\nshadow 0\n"
       "inactiverender 0\nanisotropic 1\n\nantialiasing 1\n32bitmode 0"},
      {"missing keys right after a last line without line end", "shadow 1",
       defaultLauncherSettings(),
       "shadow 0\nresolution 1600 900\nfullscreen 0\ntexture 1\nview 0\ndetail 0\ndistant 0\n"
       "inactiverender 0\nantialiasing 1\nanisotropic 1\n32bitmode 0"},
      {"32bitmode rewritten to 0", all.substr(0, all.size() - 1) + "1", defaultLauncherSettings(),
       all},
      {"resolution without x: no line changed or added", "Resolution 1024 768\n",
       with([](auto& s) { s.Resolution = "1920X1080"; }), "Resolution 1024 768\n\n" + kDefaultTail},
      {"resolution split at the first x", "resolution 1 1",
       with([](auto& s) { s.Resolution = "2560x1440x2"; }),
       "resolution 2560 1440x2\n" + kDefaultTail},
      {"two lines of one key both rewritten", "view 1\nVIEW 1 1",
       with([](auto& s) { s.View = -4; }),
       "view -4\nVIEW -4\nresolution 1600 900\nfullscreen 0\ntexture 1\ndetail 0\ndistant 0\n"
       "shadow 0\ninactiverender 0\nantialiasing 1\nanisotropic 1\n32bitmode 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updateLauncherINI(c.text, c.settings), c.want);
  }
}

TEST(SaveLauncherSettings, WithoutTheFileCreatesNothing) {
  TempDir root;
  auto read = readLauncherSettings(root.path());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, defaultLauncherSettings());

  auto saved = saveLauncherSettings(root.path(), defaultLauncherSettings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "請先安裝遊戲，再儲存設定");
  EXPECT_EQ(platform::listDir(root.path()).value(), std::vector<std::string>{});
}

TEST(SaveLauncherSettings, ReplacesTheFileWholeAndReadsBack) {
  TempDir root;
  writeFile(root / "kelv.ini", "[video]\r\ntexture 1\r\n");
  LauncherSettings wanted = with([](auto& s) {
    s.Resolution = "2560x1440";
    s.Fullscreen = true;
    s.Texture = 0;
  });
  auto saved = saveLauncherSettings(root.path(), wanted);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(readFile(root / "kelv.ini"),
            "[video]\ntexture 0\n\nresolution 2560 1440\nfullscreen 1\nview 0\ndetail 0\n"
            "distant 0\nshadow 0\ninactiverender 0\nantialiasing 1\nanisotropic 1\n32bitmode 0");
  EXPECT_EQ(readLauncherSettings(root.path()).value(), wanted);
  EXPECT_EQ(platform::listDir(root.path()).value(), std::vector<std::string>{"kelv.ini"});
}

TEST(SaveLauncherSettings, AFailedWriteOrRenameLeavesTheOldFileAndNoTemporaryFile) {
  const std::string old = "texture 1\n// mine\n";
  for (engine::FileOp failing : {engine::FileOp::WriteFile, engine::FileOp::Rename}) {
    SCOPED_TRACE(int(failing));
    TempDir root;
    writeFile(root / "kelv.ini", old);
    std::string failedOn;
    engine::ScopedFileOpHook hook([&](engine::FileOp op, const std::string& path) -> Result<void> {
      if (op != failing)
        return {};
      failedOn = path;
      return fail(Error("injected failure"));
    });
    auto saved = saveLauncherSettings(root.path(), defaultLauncherSettings());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "injected failure");
    EXPECT_EQ(platform::cleanPath(failedOn), platform::cleanPath(root / "kelv.ini.launcher-new"));
    EXPECT_EQ(readFile(root / "kelv.ini"), old);
    EXPECT_EQ(platform::listDir(root.path()).value(), std::vector<std::string>{"kelv.ini"});
  }
}

TEST(SaveLauncherSettings, RefusesAControlCharacterInTheResolutionWithNothingChanged) {
  const std::string old = "resolution 1600 900\n";
  const std::string resolutions[] = {"1920x1080\nfullscreen 1\n32bitmode 1",
                                     "1920x1080\r",
                                     "1920\tx1080",
                                     "1920x1080\x7f",
                                     "1920x1080\u0085",
                                     std::string("1920\0x1080", 10)};
  for (const std::string& resolution : resolutions) {
    SCOPED_TRACE(resolution);
    TempDir root;
    writeFile(root / "kelv.ini", old);
    LauncherSettings s = defaultLauncherSettings();
    s.Resolution = resolution;
    auto saved = saveLauncherSettings(root.path(), s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "resolution contains a control character");
    EXPECT_EQ(readFile(root / "kelv.ini"), old);
    EXPECT_EQ(platform::listDir(root.path()).value(), std::vector<std::string>{"kelv.ini"});
  }
  // Other white space and letters beyond ASCII are no control characters.
  TempDir root;
  writeFile(root / "kelv.ini", old);
  LauncherSettings s = defaultLauncherSettings();
  s.Resolution = "1920x1080\u00a0\u00e9";
  EXPECT_TRUE(saveLauncherSettings(root.path(), s));
}

TEST(SaveLauncherSettings, AFileOverOneMebibyteIsNeitherReadNorChanged) {
  TempDir root;
  const std::string huge(1024 * 1024 + 1, '\n');
  writeFile(root / "kelv.ini", huge);
  auto read = readLauncherSettings(root.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "kelv.ini is larger than 1 MiB");
  auto saved = saveLauncherSettings(root.path(), defaultLauncherSettings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "kelv.ini is larger than 1 MiB");
  EXPECT_TRUE(readFile(root / "kelv.ini") == huge);
  EXPECT_EQ(platform::listDir(root.path()).value(), std::vector<std::string>{"kelv.ini"});

  // Exactly the bound is still a settings file.
  writeFile(root / "kelv.ini", std::string(1024 * 1024 - 8, '\n') + "view 1\n");
  ASSERT_TRUE(readLauncherSettings(root.path())) << "1 MiB";
  EXPECT_EQ(readLauncherSettings(root.path())->View, 1);
  EXPECT_TRUE(saveLauncherSettings(root.path(), defaultLauncherSettings()));
}

// Once the rename has replaced the file, the save is done; a folder flush that fails after it
// is only reported on standard error.
TEST(SaveLauncherSettings, AFailedFolderFlushAfterTheRenameIsNoFailedSave) {
  TempDir root;
  writeFile(root / "kelv.ini", "texture 0\n");
  engine::ScopedFileOpHook hook([](engine::FileOp op, const std::string&) -> Result<void> {
    if (op == engine::FileOp::SyncDirectory)
      return fail(Error("sync: input/output error"));
    return {};
  });
  ::testing::internal::CaptureStderr();
  auto saved = saveLauncherSettings(root.path(), defaultLauncherSettings());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(readLauncherSettings(root.path()).value(), defaultLauncherSettings());
  EXPECT_EQ(err, "launcher settings folder flush: sync: input/output error\n");
}

TEST(SaveLauncherSettings, UnreadableFileGivesTheReadError) {
  TempDir root;
  ASSERT_TRUE(platform::makeDirs(root / "kelv.ini"));
  auto read = readLauncherSettings(root.path());
  ASSERT_FALSE(read);
  auto saved = saveLauncherSettings(root.path(), defaultLauncherSettings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), read.error().text());
  EXPECT_FALSE(platform::exists(root / "kelv.ini.launcher-new"));
}

TEST(LauncherSettingsJson, KeysOfThePageAndTheirTypes) {
  const LauncherSettings s{"1920x1080", true, 1, 0, -2, 3, 0, true, false, true};
  const std::string json = launcherSettingsJson(s);
  EXPECT_EQ(json, R"({"resolution":"1920x1080","fullscreen":true,"texture":1,"view":0,"detail":-2,)"
                  R"("distant":3,"shadow":0,"inactiveRender":true,"antialiasing":false,)"
                  R"("anisotropic":true})");
  EXPECT_EQ(parseLauncherSettingsJson(json).value(), s);

  // Keys in other letter cases; missing and null keys stay zero; unknown keys ignored.
  auto loose = parseLauncherSettingsJson(
      R"({"RESOLUTION":"1280x720","inactiverender":true,"shadow":null,"extra":[1]})");
  ASSERT_TRUE(loose) << loose.error().text();
  EXPECT_EQ(*loose, (LauncherSettings{.Resolution = "1280x720", .InactiveRender = true}));

  for (std::string_view bad :
       {R"({"texture":"1"})", R"({"fullscreen":1})", R"({"view":1.5})", R"([])", "{"})
    EXPECT_FALSE(parseLauncherSettingsJson(bad)) << bad;
}
