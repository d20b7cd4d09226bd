// sorn-release publish-launcher: the self-update release it writes is the one the launcher
// accepts, verify checks it, and what the rules refuse is refused before anything is written.

#include <gtest/gtest.h>

#include <filesystem>

#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "release/commands.h"
#include "selfupdate/files.h"
#include "support/temp_dir.h"

namespace sorn::releasetool {
namespace {

using sorn::testing::readFile;
using sorn::testing::TempDir;
using sorn::testing::writeFile;

struct Ran {
  int code;
  std::string out, err;
};

Ran runTool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = run(args, out, err);
  return {code, out.str(), err.str()};
}

class PublishLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runTool({"keygen", "--out", dir / "key.json"}).code, 0);
    auto key = readKeyFile(dir / "key.json");
    ASSERT_TRUE(key);
    publicKey = key->publicKey;
    writeFile(dir / "Sorn-MMO.exe", "launcher build 2");
    writeFile(dir / "LauncherUpdater.exe", "updater build 2");
  }
  Ran publish(const std::string& version = "20261001-120000") {
    return runTool({"publish-launcher", "--launcher", dir / "Sorn-MMO.exe", "--updater",
                    dir / "LauncherUpdater.exe", "--version", version, "--key", dir / "key.json",
                    "--out", release.path()});
  }
  Ran verify() {
    return runTool(
        {"verify", "--release", release.path(), "--public-key-hex", hexEncode(publicKey)});
  }
  selfupdate::Manifest manifest() {
    selfupdate::Manifest m;
    EXPECT_TRUE(selfupdate::ReadJSON(release / "self-update/manifest.json", m));
    return m;
  }

  TempDir dir, release;
  crypto::PublicKey publicKey{};
};

TEST_F(PublishLauncher, WrittenReleaseIsWhatTheLauncherAccepts) {
  Ran p = publish();
  ASSERT_EQ(p.code, 0) << p.err;
  const selfupdate::Manifest m = manifest();
  EXPECT_TRUE(selfupdate::ValidateManifest(publicKey, m));
  EXPECT_EQ(m.Version, "20261001-120000");
  EXPECT_EQ(readFile(release / m.Launcher.Path), "launcher build 2");
  EXPECT_EQ(readFile(release / m.Updater.Path), "updater build 2");
  EXPECT_TRUE(readFile(release / "self-update/manifest.json").ends_with("}\n"));

  Ran v = verify();
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_EQ(v.out,
            "ok: launcher version 20261001-120000: Sorn-MMO.exe (16 bytes) and "
            "LauncherUpdater.exe (15 bytes) verified, key " +
                m.Signature.KeyID + "\n");

  // Publishing again into the same tree replaces the manifest and reuses unchanged files.
  writeFile(dir / "Sorn-MMO.exe", "launcher build 3");
  ASSERT_EQ(publish("20261002-000000").code, 0);
  EXPECT_EQ(manifest().Updater, m.Updater);
  EXPECT_NE(manifest().Launcher, m.Launcher);
  EXPECT_EQ(verify().code, 0);
}

// A file already published under the digest is reused only when it still has that digest: one
// damaged in place (same size, other bytes) is written again, and the release verifies.
TEST_F(PublishLauncher, ADamagedPublishedFileIsReplaced) {
  ASSERT_EQ(publish().code, 0);
  const selfupdate::Manifest m = manifest();
  writeFile(release / m.Launcher.Path, "launcher build X");
  ASSERT_EQ(verify().code, 1);

  Ran again = publish("20261001-120001");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(manifest().Launcher, m.Launcher);
  EXPECT_EQ(readFile(release / m.Launcher.Path), "launcher build 2");
  Ran v = verify();
  EXPECT_EQ(v.code, 0) << v.err;
}

TEST_F(PublishLauncher, VerifyRefusesATamperedRelease) {
  ASSERT_EQ(publish().code, 0);
  const selfupdate::Manifest m = manifest();
  const std::string manifestPath = release / "self-update/manifest.json";
  const std::string original = readFile(manifestPath);

  std::string changed = original;
  changed.replace(changed.find("20261001-120000"), 15, "20261001-120001");
  writeFile(manifestPath, changed);
  EXPECT_EQ(verify().err,
            "sorn-release verify: self-update manifest signature verification failed\n");

  writeFile(manifestPath, original);
  writeFile(release / m.Updater.Path, "updater build X");
  Ran v = verify();
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.err, "sorn-release verify: file verification failed: LauncherUpdater.exe\n");

  Ran otherKey =
      runTool({"verify", "--release", release.path(), "--public-key-hex", std::string(64, 'a')});
  EXPECT_EQ(otherKey.err,
            "sorn-release verify: self-update manifest signature metadata is invalid\n");
}

TEST_F(PublishLauncher, RefusedBeforeAnythingIsWritten) {
  // Sparse files one byte above the limits.
  std::filesystem::resize_file(dir / "LauncherUpdater.exe", 67108865);
  Ran tooLarge = publish();
  EXPECT_EQ(tooLarge.code, 1);
  EXPECT_NE(tooLarge.err.find("LauncherUpdater.exe: 67108865 bytes; it must have 1 to 67108864"),
            std::string::npos)
      << tooLarge.err;
  writeFile(dir / "LauncherUpdater.exe", "updater");
  std::filesystem::resize_file(dir / "Sorn-MMO.exe", 268435457);
  EXPECT_NE(publish().err.find("Sorn-MMO.exe: 268435457 bytes"), std::string::npos);
  writeFile(dir / "Sorn-MMO.exe", "");
  EXPECT_NE(publish().err.find("Sorn-MMO.exe: 0 bytes"), std::string::npos);
  writeFile(dir / "Sorn-MMO.exe", "launcher");

  for (const std::string version : {"20260230-120000", "2026-10-01", "20261001-120000 "})
    EXPECT_EQ(publish(version).err, "sorn-release publish-launcher: version \"" + version +
                                        "\" is not YYYYMMDD-hhmmss naming a real date and time\n");
  EXPECT_FALSE(platform::exists(release / "self-update"));
}

}  // namespace
}  // namespace sorn::releasetool
