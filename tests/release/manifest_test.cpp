// The manifest record: strict reading, the rules in their order and with their texts.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "release/game_client.h"
#include "release/manifest.h"
#include "support/release_fixture.h"

namespace sorn::release {
namespace {

using testing::makeEntry;
using testing::PayloadEncoding;

launcherFile rawFile(const std::string& path, const std::string& content = "hello world") {
  return makeEntry(path, content, PayloadEncoding::Raw).file;
}

launcherFile zstdFile(const std::string& path) {
  return makeEntry(path, std::string(4096, 'z'), PayloadEncoding::Zstd).file;
}

// A manifest with one raw file, one zstd file and one default, to be changed by each case.
launcherManifest sampleManifest() {
  launcherManifest m = testing::minimalManifest();
  m.Files = std::vector<launcherFile>{rawFile("game"), zstdFile("data/big.pak")};
  m.Defaults = std::vector<launcherFile>{rawFile("defaults/kelv.ini", "[video]\n")};
  return m;
}

std::string errorOf(const Result<void>& r) {
  return r ? "" : r.error().text();
}

TEST(SafeLauncherPath, AcceptsOnlyCleanRelativePaths) {
  for (std::string_view ok :
       {"game", "data/a.pak", "a/b/c/d", "a..b", "...", "dir/.hidden", "Spaced Name/ünïcode.txt"})
    EXPECT_TRUE(safeLauncherPath(ok)) << ok;
  for (std::string_view bad : std::vector<std::string_view>{
           "", "/game", "a\\b", "C:/game", "c:game", "a//b", "a/", "./a", "a/./b", "a/../b", ".",
           "..", "../game", "a/..", std::string_view("a\0b", 3)})
    EXPECT_FALSE(safeLauncherPath(bad)) << bad;
}

TEST(ManifestMappings, DefaultTargetsAndPayloadPaths) {
  EXPECT_EQ(defaultTarget("defaults/hotkey"), "hotkey");
  EXPECT_EQ(defaultTarget("defaults/kelv.ini"), "kelv.ini");
  EXPECT_EQ(defaultTarget("defaults/resolution"), "resolution");
  EXPECT_EQ(defaultTarget("defaults/regInfo.dat"), "regInfo.dat");
  EXPECT_EQ(defaultTarget("defaults/custom.cfg"), "defaults/custom.cfg");
  EXPECT_EQ(defaultTarget("defaults/Hotkey"), "defaults/Hotkey");
  EXPECT_EQ(defaultTarget("defaults/reginfo.dat"), "defaults/reginfo.dat");
  EXPECT_EQ(launcherPayloadPath("zstd", "d"), "payloads/d.zst");
  EXPECT_EQ(launcherPayloadPath("raw", "d"), "payloads/d.raw");
  EXPECT_EQ(launcherPayloadPath("zip", "d"), "payloads/d.raw");
}

TEST(LauncherOwnedPath, TheLaunchersOwnNamesInAnyLetterCaseSeparatorAndWindowsSpelling) {
  // Windows drops a folder name's trailing period and the last name's trailing periods and
  // blanks, so these spellings name the launcher's files there.
  for (const char* owned :
       {"Sorn-MMO.exe", "LauncherUpdater.exe", "LAUNCHERupdater.EXE", ".launcher",
        ".Launcher/state.json", "SornMMO", "sornmmo/game", "SornMMO\\game", "Sorn-MMO.exe.",
        "Sorn-MMO.exe ", "LauncherUpdater.exe. .", "sornmmo./x", ".launcher./x", "SornMMO. ",
        "Data/../SornMMO/game"})
    EXPECT_TRUE(launcherOwnedPath(owned)) << owned;
  for (const char* game :
       {"game", "Sorn-MMO.exe.bak", ".launcherx", "SornMMOx/game", "Data/SornMMO/game",
        "Data/.launcher", "Sorn-MMO.exe.x", "sornmmo../x", "sornmmo /x", ".Sorn-MMO.exe"})
    EXPECT_FALSE(launcherOwnedPath(game)) << game;
}

TEST(ValidateLauncherManifest, RulesInOrderWithTheirTexts) {
  const std::string a64(64, 'a');
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::function<void(launcherManifest&)> change;
    std::string error;  // "" when valid
  };
  auto file = [](launcherManifest& m, size_t i) -> launcherFile& { return (*m.Files)[i]; };
  const std::vector<Case> cases = {
      {"sample", [](launcherManifest&) {}, ""},
      {"minimal", [](launcherManifest& m) { m = testing::minimalManifest(); }, ""},
      {"empty lists", [](launcherManifest& m) { m.Files.emplace(), m.Defaults.emplace(); }, ""},
      {"schema 1", [](launcherManifest& m) { m.Schema = 1; },
       "launcher manifest metadata is invalid"},
      {"profile", [](launcherManifest& m) { m.DownloadProfile = "unknown"; },
       "launcher manifest metadata is invalid"},
      {"empty version", [](launcherManifest& m) { m.Version.clear(); },
       "launcher manifest metadata is invalid"},
      {"executable case", [](launcherManifest& m) { m.Executable = "Game"; },
       "launcher manifest metadata is invalid"},
      {"launch args absent", [](launcherManifest& m) { m.LaunchArgs.reset(); },
       "launcher manifest metadata is invalid"},
      {"launch args empty", [](launcherManifest& m) { m.LaunchArgs->clear(); },
       "launcher manifest metadata is invalid"},
      {"launch args two", [](launcherManifest& m) { m.LaunchArgs->push_back("x"); },
       "launcher manifest metadata is invalid"},
      {"launch arg case", [](launcherManifest& m) { m.LaunchArgs->front() = "SORN-LAUNCH-2026"; },
       "launcher manifest metadata is invalid"},
      {"unsafe path", [&](launcherManifest& m) { file(m, 0).Path = "../game"; },
       "launcher manifest file is invalid: ../game"},
      {"negative size", [&](launcherManifest& m) { file(m, 1).Size = -1; },
       "launcher manifest file is invalid: data/big.pak"},
      {"upper-case file digest",
       [&](launcherManifest& m) { file(m, 1).SHA256[0] = 'A', file(m, 1).SHA256[1] = 'B'; },
       "launcher manifest file is invalid: data/big.pak"},
      {"upper-case payload digest",
       [&](launcherManifest& m) {
         auto& d = file(m, 1).Download;
         d.SHA256 = std::string(64, 'A');
         d.Path = launcherPayloadPath("zstd", d.SHA256);
       },
       "invalid launcher download descriptor: data/big.pak"},
      {"encoding zip", [&](launcherManifest& m) { file(m, 1).Download.Encoding = "zip"; },
       "invalid launcher download descriptor: data/big.pak"},
      {"encoding RAW", [&](launcherManifest& m) { file(m, 0).Download.Encoding = "RAW"; },
       "invalid launcher download descriptor: game"},
      {"payload path climbs", [&](launcherManifest& m) { file(m, 1).Download.Path = "../game"; },
       "invalid launcher download descriptor: data/big.pak"},
      {"payload path of another digest",
       [&](launcherManifest& m) { file(m, 1).Download.Path = launcherPayloadPath("zstd", a64); },
       "invalid launcher download descriptor: data/big.pak"},
      {".zst on raw",
       [&](launcherManifest& m) {
         file(m, 0).Download.Path = launcherPayloadPath("zstd", file(m, 0).Download.SHA256);
       },
       "invalid launcher download descriptor: game"},
      {"payload size max", [&](launcherManifest& m) { file(m, 1).Download.Size = max; },
       "invalid launcher download descriptor: data/big.pak"},
      {"file size max", [&](launcherManifest& m) { file(m, 1).Size = max; },
       "invalid launcher download descriptor: data/big.pak"},
      {"raw size differs", [&](launcherManifest& m) { file(m, 0).Download.Size += 1; },
       "raw content identity mismatch: game"},
      {"raw digest differs",
       [&](launcherManifest& m) {
         file(m, 0).Download.SHA256 = a64;
         file(m, 0).Download.Path = launcherPayloadPath("raw", a64);
       },
       "raw content identity mismatch: game"},
      {"zstd payload empty", [&](launcherManifest& m) { file(m, 1).Download.Size = 0; },
       "invalid compressed content size: data/big.pak"},
      {"zstd payload as large",
       [&](launcherManifest& m) { file(m, 1).Download.Size = file(m, 1).Size; },
       "invalid compressed content size: data/big.pak"},
      {"zstd empty file",
       [&](launcherManifest& m) { (*m.Files)[1] = makeEntry("e", "", PayloadEncoding::Zstd).file; },
       "invalid compressed content size: e"},
      // Consistent descriptors pass; only the signature can tell these from the original.
      {"consistent other payload",
       [&](launcherManifest& m) {
         file(m, 1).Download.SHA256 = a64;
         file(m, 1).Download.Path = launcherPayloadPath("zstd", a64);
       },
       ""},
      {"payload size raised", [&](launcherManifest& m) { file(m, 1).Download.Size += 1; }, ""},
      {"raw counts twice",
       [&](launcherManifest& m) { file(m, 0).Size = file(m, 0).Download.Size = int64_t{1} << 62; },
       "manifest download sizes overflow"},
      {"file sizes overflow",
       [&](launcherManifest& m) {
         file(m, 0).Size = file(m, 0).Download.Size = int64_t{1} << 61;
         file(m, 1).Size = max - 1;
       },
       "manifest file sizes overflow"},
      {"duplicate by case",
       [&](launcherManifest& m) { m.Files->push_back(rawFile("DATA/BIG.PAK")); },
       "launcher manifest contains duplicate path: DATA/BIG.PAK"},
      {"duplicate by unicode case",
       [&](launcherManifest& m) {
         m.Files->push_back(rawFile("Ärger"));
         m.Files->push_back(rawFile("äRGER"));
       },
       "launcher manifest contains duplicate path: äRGER"},
      {"default duplicates a file path",
       [&](launcherManifest& m) { m.Defaults->push_back(rawFile("Game")); },
       "launcher manifest contains duplicate path: Game"},
      {"default target is a file",
       [&](launcherManifest& m) {
         m.Files->push_back(rawFile("hotkey"));
         m.Defaults->push_back(rawFile("defaults/hotkey"));
       },
       "launcher manifest contains duplicate target: hotkey"},
      {"two defaults, one target",
       [&](launcherManifest& m) {
         m.Defaults->push_back(rawFile("hotkey"));
         m.Defaults->push_back(rawFile("defaults/hotkey"));
       },
       "launcher manifest contains duplicate target: hotkey"},
      {"other default paths stay",
       [&](launcherManifest& m) {
         m.Defaults->push_back(rawFile("defaults/custom.cfg"));
         m.Defaults->push_back(rawFile("defaults/Hotkey"));
         m.Files->push_back(rawFile("hotkey"));
       },
       ""},
  };
  for (const Case& c : cases) {
    launcherManifest m = sampleManifest();
    c.change(m);
    EXPECT_EQ(errorOf(validateLauncherManifest(m)), c.error) << c.name;
  }
}

// Whole documents through the strict reader.
std::string documentOf(const launcherManifest& m, json::Writer::Style style) {
  json::Writer w(style);
  writeLauncherManifestJson(w, m);
  return w.take();
}

TEST(DecodeLauncherManifest, SizeLimitCountsTheDocumentItself) {
  std::string doc = documentOf(sampleManifest(), json::Writer::Style::Compact);
  std::string exact = doc + std::string(kManifestLimit - doc.size(), ' ');
  ASSERT_EQ(exact.size(), 8388608u);
  EXPECT_TRUE(decodeLauncherManifest(exact));
  Result<launcherManifest> over = decodeLauncherManifest(exact + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "launcher manifest is too large");

  // Through a stream handing out small pieces, and stopping at one byte past the limit.
  auto streamOf = [](const std::string& bytes, size_t* consumed) -> ReadFn {
    return [&bytes, consumed](std::span<uint8_t> buf) -> Result<size_t> {
      size_t n = std::min({buf.size(), bytes.size() - *consumed, size_t{7777}});
      std::copy_n(bytes.data() + *consumed, n, buf.data());
      *consumed += n;
      return n;
    };
  };
  size_t consumed = 0;
  EXPECT_TRUE(decodeLauncherManifest(streamOf(exact, &consumed)));
  std::string huge = exact + std::string(1 << 20, ' ');
  consumed = 0;
  over = decodeLauncherManifest(streamOf(huge, &consumed));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "launcher manifest is too large");
  EXPECT_EQ(consumed, kManifestLimit + 1);

  Result<launcherManifest> failed = decodeLauncherManifest(
      [](std::span<uint8_t>) -> Result<size_t> { return fail("connection reset by peer"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connection reset by peer");
}

TEST(DecodeLauncherManifest, StrictDocumentRules) {
  const std::string doc = documentOf(sampleManifest(), json::Writer::Style::Indented);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = doc;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // "" valid; "*" any reader error
  };
  const std::vector<Case> cases = {
      {"as written", doc, ""},
      {"blank lines after", doc + " \n\r\n\t ", ""},
      {"keys in other letter case", replaced("\"schema\"", "\"SCHEMA\""), ""},
      {"trailing object", doc + " {}", "launcher manifest has trailing data"},
      {"trailing junk", doc + "x", "launcher manifest has trailing data"},
      {"unknown top-level key", replaced("\"downloadProfile\"", "\"unknown\""),
       "json: unknown field \"unknown\""},
      {"unknown file key", replaced("\"download\"", "\"missingDownload\""),
       "json: unknown field \"missingDownload\""},
      {"unknown signature key", replaced("\"keyID\"", "\"keyId2\""), "*"},
      {"fraction", replaced("\"schema\": 2", "\"schema\": 2.0"), "*"},
      {"exponent", replaced("\"schema\": 2", "\"schema\": 2e0"), "*"},
      {"out of range", replaced("\"schema\": 2", "\"schema\": 9223372036854775808"), "*"},
      {"wrong kind", replaced("\"schema\": 2", "\"schema\": \"2\""), "*"},
      {"not an object", "[]", "*"},
      {"not json", "schema: 2", "*"},
      {"empty", "", "*"},
      {"null schema is zero", replaced("\"schema\": 2", "\"schema\": null"),
       "launcher manifest metadata is invalid"},
  };
  for (const Case& c : cases) {
    Result<launcherManifest> r = decodeLauncherManifest(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      if (c.error != "*") {
        EXPECT_EQ(r.error().text(), c.error) << c.name;
      }
    }
  }
}

TEST(ManifestJson, KeepsAbsentListsApartFromEmptyOnes) {
  const std::string doc = documentOf(testing::minimalManifest(), json::Writer::Style::Compact);
  auto decode = [](const std::string& s) {
    Result<launcherManifest> r = decodeLauncherManifest(s);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(launcherManifest{});
  };
  EXPECT_FALSE(decode(doc).Files.has_value());
  std::string empty = doc;
  empty.replace(empty.find("\"files\":null"), 12, "\"files\":[]");
  EXPECT_TRUE(decode(empty).Files.has_value());
  std::string missing = doc;
  missing.replace(missing.find("\"files\":null,"), 13, "");
  EXPECT_FALSE(decode(missing).Files.has_value());
  EXPECT_TRUE(decode(missing).files().empty());

  // The installed manifest is written indented and read back: the same record, lists as held.
  for (launcherManifest m : {testing::minimalManifest(), sampleManifest()}) {
    m.Defaults.emplace();
    m.Signature = {"ed25519", "0123456789abcdef", std::string(128, 'f')};
    Result<json::Document> parsed = json::parse(documentOf(m, json::Writer::Style::Indented));
    ASSERT_TRUE(parsed);
    Result<launcherManifest> back = readLauncherManifestJson(parsed->root());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
  }
}

}  // namespace
}  // namespace sorn::release
