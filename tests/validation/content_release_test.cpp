#include "validation/content_release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "validation/private_tmpdir.h"

namespace sorn::validation {
namespace {

namespace fs = std::filesystem;

const std::string kUsage =
    "Usage of validate-content-release:\n"
    "  -endpoint string\n"
    "        isolated loopback launcher endpoint\n"
    "  -public-key-hex string\n"
    "        ephemeral validation public key\n";

// The mode's throw-away folders go to a private TMPDIR, so a test can see that none is left.
class ContentReleaseValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pack;
    for (int i = 0; i < 20000; ++i)
      pack += "sorn pack row " + std::to_string(i % 97) + "\n";
    testing::ReleaseContent draft;
    draft.files = {{"game", "client-binary"}, {"Data/pack.sorn", pack}, {"Data/empty.sorn", ""}};
    draft.defaults = {{"defaults/kelv.ini", "resolution 1920 1080\n"}};
    release = testing::makeRelease(key, draft);
    testing::writeRelease(release, releaseDir.path());
    server = std::make_unique<testing::ReleaseServer>(releaseDir.path());
  }

  Result<void> run(const std::vector<std::string>& words, const ValidationEngine& engine = {}) {
    out.str("");
    err.str("");
    const std::vector<std::string_view> args(words.begin(), words.end());
    return validateLauncherContentRelease(args, out, err, engine);
  }
  Result<void> runRelease(const ValidationEngine& engine = {}) {
    return run({"-endpoint", server->endpoint(), "--public-key-hex=" + key.publicKeyHex}, engine);
  }
  std::string errorOf(const Result<void>& r) { return r ? "<success>" : r.error().text(); }
  bool tmpIsEmpty() const { return tmp.empty(); }

  testing::TempDir releaseDir;  // before TMPDIR moves
  PrivateTmpdir tmp;
  testing::TestKey key = testing::makeTestKey();
  testing::TestRelease release;
  std::unique_ptr<testing::ReleaseServer> server;
  std::ostringstream out, err;
};

TEST_F(ContentReleaseValidation, PublishedReleasePassesWithTheSummaryLine) {
  auto validated = runRelease();
  ASSERT_TRUE(validated) << validated.error().text();
  EXPECT_TRUE(std::regex_match(
      out.str(), std::regex("launcher content release validation passed: files=3 defaults=1 "
                            "elapsed=(0s|[0-9]+ms|[0-9.]+s) fresh-install schema1-full-scan-no-op "
                            "defaults-preserved signed-metadata\n")))
      << out.str();
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(tmpIsEmpty());
  // Two installs; the second one hashed everything and downloaded nothing.
  EXPECT_EQ(server->requests("manifest.json"), 1);
  EXPECT_EQ(server->totalRequests(), 1 + 4);
}

TEST_F(ContentReleaseValidation, WordsAreParsedAsFlags) {
  struct Case {
    std::vector<std::string> words;
    std::string error;  // "" for success
    std::string stderr_;
  };
  const std::string endpoint = server->endpoint();
  const Case cases[] = {
      {{"--endpoint=" + endpoint, "-public-key-hex", key.publicKeyHex}, "", ""},
      // The last occurrence wins; parsing stops at the first word that is not a flag.
      {{"-endpoint", "http://localhost:1", "--endpoint", endpoint,
        "-public-key-hex=" + key.publicKeyHex, "extra", "--unknown"},
       "",
       ""},
      {{"--", "--endpoint", endpoint},
       "content validation requires an isolated loopback HTTP endpoint",
       ""},
      {{"x", "--endpoint", endpoint},
       "content validation requires an isolated loopback HTTP endpoint",
       ""},
      {{}, "content validation requires an isolated loopback HTTP endpoint", ""},
      {{"--endpoint", endpoint, "--bogus=1"},
       "flag provided but not defined: -bogus",
       "flag provided but not defined: -bogus\n" + kUsage},
      {{"--endpoint"},
       "flag needs an argument: -endpoint",
       "flag needs an argument: -endpoint\n" + kUsage},
      {{"---endpoint", endpoint},
       "bad flag syntax: ---endpoint",
       "bad flag syntax: ---endpoint\n" + kUsage},
      {{"-h"}, "flag: help requested", kUsage},
      {{"--endpoint", endpoint, "--help"}, "flag: help requested", kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto validated = run(c.words);
    EXPECT_EQ(validated ? "" : validated.error().text(), c.error);
    EXPECT_EQ(err.str(), c.stderr_);
  }
  EXPECT_TRUE(tmpIsEmpty());
}

TEST(ContentReleaseEndpoint, OnlyPlainLoopbackAddressesAreAccepted) {
  for (const char* accepted : {"http://127.0.0.1:8080", "HTTP://127.0.0.1:1/launcher/v1",
                               "http://[::1]:8080/launcher/v1/", "http://127.0.0.1"})
    EXPECT_TRUE(checkIsolatedLoopbackEndpoint(accepted)) << accepted;
  for (const char* refused :
       {"", "http://localhost:8080", "http://LOCALHOST:8080/launcher/v1", "https://127.0.0.1:8080",
        "http://127.0.0.2:8080", "http://0.0.0.0:8080", "http://192.0.2.1:8080",
        "http://127.0.0.1.example:8080", "http://127.0.0.1:8080/?x=1", "http://127.0.0.1:8080/?",
        "http://127.0.0.1:8080/#top", "http://user@127.0.0.1:8080", "http://u:p@[::1]:8080",
        "127.0.0.1:8080", "http:127.0.0.1", "ftp://127.0.0.1/"}) {
    auto checked = checkIsolatedLoopbackEndpoint(refused);
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error().text(),
              "content validation requires an isolated loopback HTTP endpoint");
  }
}

TEST(ContentReleaseEndpoint, PublicKeyMustBe32HexBytes) {
  EXPECT_TRUE(parseValidationPublicKey(std::string(64, 'A')));
  for (const std::string& refused :
       {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a'),
        std::string(63, 'a') + "g", std::string()}) {
    auto key = parseValidationPublicKey(refused);
    ASSERT_FALSE(key) << refused;
    EXPECT_EQ(key.error().text(), "invalid validation public key");
  }
}

TEST_F(ContentReleaseValidation, RefusesBeforeInstallingAnything) {
  const std::string refusedEndpoint =
      "content validation requires an isolated loopback HTTP endpoint";
  const testing::TestKey other = testing::makeTestKey("another publisher");
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const Case cases[] = {
      // The endpoint is checked before the key.
      {{"--endpoint=http://localhost:1", "--public-key-hex=xyz"}, refusedEndpoint},
      {{"--endpoint=" + server->endpoint(), "--public-key-hex=" + key.publicKeyHex.substr(2)},
       "invalid validation public key"},
      {{"--endpoint=" + server->endpoint(), "--public-key-hex=" + other.publicKeyHex},
       "unsupported launcher manifest signature"},
      {{"--endpoint=" + server->baseUrl() + "/elsewhere", "--public-key-hex=" + key.publicKeyHex},
       "validation manifest HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(errorOf(run(c.words)), c.error);
    EXPECT_EQ(out.str(), "");
  }
  // Only the two runs with a valid endpoint and key asked for a manifest.
  EXPECT_EQ(server->requests("manifest.json"), 1);
  EXPECT_EQ(server->totalRequests(), 2);
  EXPECT_TRUE(tmpIsEmpty());
}

// A deliberately faulty engine step for each check of the mode: every one is caught, and the
// throw-away folder is gone afterwards.
// The system's own text for a file that is not there ("no such file or directory" on POSIX).
std::string missingText() {
  testing::TempDir tmp;
  const std::string text =
      platform::File::open(tmp / "absent", platform::File::Mode::Read).error().text();
  return text.substr(text.rfind(": ") + 2);
}

TEST_F(ContentReleaseValidation, CatchesFaultyEngines) {
  const ValidationEngine real;
  auto afterInstall =
      [&](std::function<void(const std::string& root, backend::launcherUpdateMode mode)> fault) {
        ValidationEngine engine;
        engine.installFiles = [&real, fault](backend::LauncherBackend& b, const ContextPtr& ctx,
                                             const std::string& root,
                                             const backend::BackendConfig& config,
                                             backend::launcherUpdateMode mode,
                                             const release::launcherManifest& m) -> Result<void> {
          SORN_TRY(real.installFiles(b, ctx, root, config, mode, m));
          fault(root, mode);
          return {};
        };
        return engine;
      };
  const auto repair = backend::launcherUpdateMode::Repair;

  ValidationEngine besideLauncher = afterInstall([](const std::string& root, auto) {
    testing::writeFile(platform::dirName(root) + "/game", "client-binary");
  });
  ValidationEngine metadataBeside = afterInstall([](const std::string& root, auto) {
    testing::writeFile(platform::dirName(root) + "/.launcher/installed-manifest.json", "{}");
  });
  ValidationEngine damagedFile = afterInstall([&](const std::string& root, auto mode) {
    if (mode == repair)
      testing::writeFile(root + "/Data/pack.sorn", "short");
  });
  ValidationEngine missingDefault = afterInstall([&](const std::string& root, auto mode) {
    if (mode == repair)
      fs::remove(root + "/kelv.ini");
  });
  ValidationEngine defaultOverTarget = afterInstall([&](const std::string& root, auto mode) {
    if (mode != repair)
      testing::writeFile(root + "/kelv.ini", "resolution 1920 1080\n");
  });
  ValidationEngine trustsAnything;
  trustsAnything.readTrustedInstall = [](std::string_view, std::string_view,
                                         const crypto::PublicKey&) {
    return engine::launcherInstall{.Trusted = true};
  };

  const std::pair<const ValidationEngine*, std::string> cases[] = {
      {&besideLauncher, "content release installed the game beside the Launcher"},
      {&metadataBeside, "content release wrote game metadata beside the Launcher"},
      {&damagedFile, "installed release identity Data/pack.sorn: <nil>"},
      {&missingDefault,
       "installed release identity defaults/kelv.ini: open {root}/kelv.ini: " + missingText()},
      {&trustsAnything, "schema-1 installed metadata was trusted"},
      {&defaultOverTarget, "launcher file mismatch: kelv.ini"},
  };
  for (const auto& [engine, want] : cases) {
    SCOPED_TRACE(want);
    auto validated = runRelease(*engine);
    ASSERT_FALSE(validated);
    // The throw-away folder's name is random; compare the rest of the text.
    std::string got = std::regex_replace(validated.error().text(),
                                         std::regex(R"([^ ]*launcher-content-release-install-)"
                                                    R"([^/\\ ]*[/\\]SornMMO[/\\])"),
                                         "{root}/");
    EXPECT_EQ(got, want);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(tmpIsEmpty());
  }
}

}  // namespace
}  // namespace sorn::validation
