#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine_fixture.h"
#include "engine/metadata.h"
#include "engine/recovery.h"
#include "release/signature.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"

namespace sorn::engine {
namespace {

using namespace sorn::engine::testing;
using sorn::testing::readFile;
using sorn::testing::TempDir;
using sorn::testing::writeFile;

TEST(MetadataFiles, StateIsWrittenIndentedWithoutFinalNewlineAndReadsBack) {
  TempDir dir;
  launcherStateFile state;
  state.Version = "1.0 <beta> & more";
  state.Endpoint = "https://example.test/launcher/v1";
  state.UpdatedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500));
  writeState(dir.path(), state);

  const std::string bytes = readFile(dir / ".launcher/state.json");
  EXPECT_EQ(bytes,
            "{\n"
            "  \"version\": \"1.0 \\u003cbeta\\u003e \\u0026 more\",\n"
            "  \"endpoint\": \"https://example.test/launcher/v1\",\n"
            "  \"managedFiles\": [],\n"
            "  \"updatedAt\": \"2023-11-14T22:13:20.5Z\"\n"
            "}");

  auto read = readInstallState(dir.path());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, state);
}

TEST(MetadataFiles, LeftoverTemporaryFileIsReplacedAndNeverRead) {
  TempDir dir;
  writeFile(dir / ".launcher/state.json.launcher-new", "{\"version\": \"stale\"");
  launcherStateFile state;
  state.Version = "fresh";
  state.ManagedFiles = {"game"};
  writeState(dir.path(), state);
  EXPECT_FALSE(pathExists(dir / ".launcher/state.json.launcher-new"));
  auto read = readInstallState(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Version, "fresh");
  EXPECT_EQ(read->ManagedFiles, std::vector<std::string>{"game"});
}

TEST(MetadataFiles, AbsenceIsRecognisableAndBadJsonIsNot) {
  TempDir dir;
  auto missing = readInstallState(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::NotFound));

  writeFile(dir / ".launcher/state.json", "{\"version\": ");
  auto broken = readInstallState(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().is(Errc::NotFound));
}

TEST(MetadataFiles, InstalledManifestRoundTripKeepsAbsentAndEmptyListsAndItsSignature) {
  const auto key = sorn::testing::makeTestKey("metadata");
  struct Case {
    const char* name;
    void (*shape)(launcherManifest&);
  } cases[] = {
      {"absent defaults", [](launcherManifest& m) { m.Defaults.reset(); }},
      {"empty defaults", [](launcherManifest& m) { m.Defaults.emplace(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto rel = sorn::testing::makeRelease(
        key, std::map<std::string, std::string>{{"game", "binary"}, {"Data/a.sorn", "pack"}});
    c.shape(rel.manifest);
    sorn::testing::resign(key, rel.manifest);
    writeInstalledManifest(dir.path(), rel.manifest);
    auto read = readInstalledLauncherManifest(dir.path());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, rel.manifest);
    auto verified = release::verifyLauncherContentSignature(key.publicKey, *read);
    EXPECT_TRUE(verified) << verified.error().text();
  }
}

class TrustRule : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = sorn::testing::makeRelease(
        key_, std::map<std::string, std::string>{{"game", "binary"}, {"Data/a.sorn", "pack"}});
    state_.Version = release_.manifest.Version;
    state_.Endpoint = kEndpoint;
    state_.ManifestSignature = release_.manifest.Signature.Value;
    state_.ManagedFiles = {"game", "Data/a.sorn", "Data/old.sorn"};
  }
  static constexpr const char* kEndpoint = "https://updates.example.test/launcher/v1";
  sorn::testing::TestKey key_ = sorn::testing::makeTestKey("trusted");
  sorn::testing::TestRelease release_;
  launcherStateFile state_;
};

TEST_F(TrustRule, TrustsOnlyWhenEveryRuleHolds) {
  struct Case {
    const char* name;
    std::function<void(launcherStateFile&, launcherManifest&, std::string&)> change;
    bool trusted;
  };
  const auto otherKey = sorn::testing::makeTestKey("other");
  const Case cases[] = {
      {"all rules hold", [](auto&, auto&, auto&) {}, true},
      {"no signature in the state", [](auto& s, auto&, auto&) { s.ManifestSignature.clear(); },
       false},
      {"endpoint with a trailing slash",
       [](auto&, auto&, std::string& endpoint) { endpoint += "/"; }, false},
      {"endpoint in other letter case",
       [](auto&, auto&, std::string& endpoint) {
         endpoint = "https://Updates.example.test/launcher/v1";
       },
       false},
      {"state names another release", [](auto& s, auto&, auto&) { s.ManifestSignature += "00"; },
       false},
      {"schema 1 with an empty download profile",
       [](auto&, launcherManifest& m, auto&) {
         m.Schema = 1;
         m.DownloadProfile.clear();
       },
       false},
      {"signed with another key",
       [&](auto& s, launcherManifest& m, auto&) {
         sorn::testing::resign(otherKey, m);
         s.ManifestSignature = m.Signature.Value;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto state = state_;
    auto manifest = release_.manifest;
    std::string endpoint = kEndpoint;
    c.change(state, manifest, endpoint);
    writeState(dir.path(), state);
    writeInstalledManifest(dir.path(), manifest);
    // The same verdicts when the release just fetched and verified is handed over: a record
    // equal to it is spared the checks, every other is checked in full.
    const launcherManifest* const releases[] = {nullptr, &release_.manifest};
    for (const launcherManifest* verified : releases) {
      auto install = readTrustedLauncherInstall(dir.path(), endpoint, key_.publicKey, verified);
      EXPECT_EQ(install.Trusted, c.trusted) << (verified ? "with" : "without") << " the release";
      // The managed list reaches the caller whether trusted or not.
      EXPECT_EQ(install.State.ManagedFiles, state_.ManagedFiles);
    }
  }
}

// The commit's own text of the release just verified is trusted as that release without a
// second decoding; the same record in any other text is decoded and judged in full.
TEST_F(TrustRule, TheCommitsTextOfTheVerifiedReleaseStandsForIt) {
  TempDir dir;
  writeState(dir.path(), state_);
  writeInstalledManifest(dir.path(), release_.manifest);
  auto same = readTrustedLauncherInstall(dir.path(), kEndpoint, key_.publicKey, &release_.manifest);
  EXPECT_TRUE(same.Trusted);
  EXPECT_EQ(same.SameAsVerified, &release_.manifest);
  EXPECT_EQ(same.trustedManifest(), &release_.manifest);
  EXPECT_EQ(same.Manifest, launcherManifest{});

  const std::string path = dir / ".launcher/installed-manifest.json";
  const std::string text = readFile(path);
  auto otherRelease = release_.manifest;
  otherRelease.Version = "9.9.9";
  sorn::testing::resign(key_, otherRelease);
  struct Case {
    const char* name;
    std::string text;
    const launcherManifest* verified;
    bool trusted;
  } cases[] = {
      {"the same record compact",
       [&] {
         json::Writer w(json::Writer::Style::Compact);
         release::writeLauncherManifestJson(w, release_.manifest);
         return w.take();
       }(),
       &release_.manifest, true},
      {"the commit's text with a final line break", text + "\n", &release_.manifest, true},
      {"the commit's text cut short", text.substr(0, text.size() - 1), &release_.manifest, false},
      {"the commit's text of another verified release", text, &otherRelease, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.text);
    auto install = readTrustedLauncherInstall(dir.path(), kEndpoint, key_.publicKey, c.verified);
    EXPECT_EQ(install.Trusted, c.trusted);
    EXPECT_EQ(install.SameAsVerified, nullptr);
    if (c.trusted) {
      EXPECT_EQ(install.trustedManifest(), &install.Manifest);
      EXPECT_EQ(install.Manifest, release_.manifest);
    } else {
      EXPECT_EQ(install.trustedManifest(), nullptr);
    }
  }
}

TEST_F(TrustRule, MissingOrBrokenRecordsAreUntrustedAndComeBackEmpty) {
  TempDir dir;
  writeState(dir.path(), state_);
  auto noManifest = readTrustedLauncherInstall(dir.path(), kEndpoint, key_.publicKey);
  EXPECT_FALSE(noManifest.Trusted);
  EXPECT_EQ(noManifest.State.Version, state_.Version);
  EXPECT_EQ(noManifest.Manifest, launcherManifest{});

  writeInstalledManifest(dir.path(), release_.manifest);
  writeFile(dir / ".launcher/state.json", "not json");
  auto badState = readTrustedLauncherInstall(dir.path(), kEndpoint, key_.publicKey);
  EXPECT_FALSE(badState.Trusted);
  EXPECT_EQ(badState.State, launcherStateFile{});
  EXPECT_EQ(badState.Manifest, release_.manifest);
}

// Another launcher version may add keys to the installed manifest: they are ignored at every
// level, and the signature still covers the record's fields.
TEST_F(TrustRule, KeysOfOtherLauncherVersionsInTheInstalledManifestAreIgnored) {
  TempDir dir;
  writeState(dir.path(), state_);
  writeInstalledManifest(dir.path(), release_.manifest);
  const std::string path = dir / ".launcher/installed-manifest.json";
  std::string text = readFile(path);
  for (auto [anchor, added] : {std::pair{"{\n", "\"installedBy\": \"launcher 3\",\n"},
                               std::pair{"\"download\": {", "\"mirror\": [1, 2],"},
                               std::pair{"\"signature\": {", "\"note\": null,"}}) {
    const auto at = text.find(anchor);
    ASSERT_NE(at, std::string::npos) << anchor;
    text.insert(at + std::string_view(anchor).size(), added);
  }
  writeFile(path, text);
  auto install = readTrustedLauncherInstall(dir.path(), kEndpoint, key_.publicKey);
  EXPECT_TRUE(install.Trusted);
  EXPECT_EQ(install.Manifest, release_.manifest);
  EXPECT_TRUE(launcherTransactionCommitted(dir.path(), state_.ManifestSignature));

  const auto version = text.find("\"1.0.0\"");
  ASSERT_NE(version, std::string::npos);
  writeFile(path, text.replace(version, 7, "\"1.0.1\""));
  EXPECT_FALSE(readTrustedLauncherInstall(dir.path(), kEndpoint, key_.publicKey).Trusted);
}

TEST(MetadataFileOps, RemoveLauncherFileTakesOnlyFiles) {
  TempDir dir;
  EXPECT_TRUE(removeLauncherFile(dir / "missing"));

  writeFile(dir / "Data/file.bin", "x");
  EXPECT_TRUE(removeLauncherFile(dir / "Data/file.bin"));
  EXPECT_FALSE(pathExists(dir / "Data/file.bin"));

  auto refused = removeLauncherFile(dir / "Data");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing to remove non-file launcher path: " + (dir / "Data"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Data"));
}

TEST(MetadataFileOps, CopyFileCreatesFoldersAndOverwritesWhole) {
  TempDir dir;
  writeFile(dir / "source", "short");
  ASSERT_TRUE(copyFile(dir / "source", dir / "a/b/c/copy"));
  EXPECT_EQ(readFile(dir / "a/b/c/copy"), "short");

  writeFile(dir / "existing", "a much longer previous content");
  ASSERT_TRUE(copyFile(dir / "source", dir / "existing"));
  EXPECT_EQ(readFile(dir / "existing"), "short");

  EXPECT_FALSE(copyFile(dir / "missing", dir / "x/copy"));
  EXPECT_FALSE(pathExists(dir / "x"));
}

}  // namespace
}  // namespace sorn::engine
