// sorn-release end to end: a key, a published client folder that the launcher's own code
// fetches and installs from a loopback server, and the tampering that verify must catch.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "release/commands.h"
#include "release/content.h"
#include "release/fetch.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"

namespace sorn::releasetool {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code;
  std::string out;
  std::string err;
};

Ran runTool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = run(args, out, err);
  return {code, out.str(), err.str()};
}

std::string incompressible(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    Ran k = runTool({"keygen", "--out", keyPath});
    ASSERT_EQ(k.code, 0) << k.err;
    Result<KeyFile> key = readKeyFile(keyPath);
    ASSERT_TRUE(key) << key.error().text();
    publicKeyHex = hexEncode(key->publicKey);
    publicKey = key->publicKey;
    EXPECT_NE(k.out.find("public key: " + publicKeyHex), std::string::npos) << k.out;

    testing::writeFile(client / "game", "#!/bin/sh\nexit 0\n");
    testing::writeFile(client / "data/maps/deep/town.map", std::string(300000, 'm'));
    testing::writeFile(client / "data/empty.dat", "");
    testing::writeFile(client / "data/noise.bin", incompressible(70000));
    testing::writeFile(client / "defaults/kelv.ini", "[video]\nwidth=1280\n");
  }

  Ran publishTo(const std::string& out, const std::string& version = "1.0.0") {
    return runTool({"publish", "--client", client.path(), "--key", keyPath, "--version", version,
                    "--channel=live", "--out", out});
  }

  Ran verifyRelease() {
    return runTool({"verify", "--release", release.path(), "--public-key-hex", publicKeyHex});
  }

  Result<release::launcherManifest> readManifest() {
    return release::decodeLauncherManifest(testing::readFile(release / "manifest.json"));
  }

  testing::TempDir home;
  testing::TempDir client;
  testing::TempDir release;
  std::string keyPath = home / "publisher.key";
  std::string publicKeyHex;
  crypto::PublicKey publicKey{};
};

TEST_F(ReleaseTool, KeyFileIsOwnerOnlyAndNeverReplaced) {
  struct stat st;
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string before = testing::readFile(keyPath);
  Ran again = runTool({"keygen", "--out", keyPath});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(testing::readFile(keyPath), before);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home.path()))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"publisher.key"});

  testing::writeFile(home / "bad.key", R"({"algorithm":"ed25519","privateKeyHex":")" +
                                           std::string(64, '1') + R"(","publicKeyHex":")" +
                                           publicKeyHex + R"("})");
  Result<KeyFile> bad = readKeyFile(home / "bad.key");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("does not belong"), std::string::npos);
}

TEST_F(ReleaseTool, PublishedReleaseVerifiesAndInstalls) {
  Ran p = publishTo(release.path());
  ASSERT_EQ(p.code, 0) << p.err;
  Ran v = verifyRelease();
  ASSERT_EQ(v.code, 0) << v.err;
  EXPECT_TRUE(v.out.starts_with("ok: version 1.0.0 channel \"live\": 4 files and 1 defaults"))
      << v.out;

  Result<release::launcherManifest> m = readManifest();
  ASSERT_TRUE(m) << m.error().text();
  std::vector<std::string> paths, encodings;
  for (const auto& f : m->files())
    paths.push_back(f.Path), encodings.push_back(f.Download.Encoding);
  EXPECT_EQ(paths, (std::vector<std::string>{"data/empty.dat", "data/maps/deep/town.map",
                                             "data/noise.bin", "game"}));
  EXPECT_EQ(encodings, (std::vector<std::string>{"raw", "zstd", "raw", "raw"}));
  ASSERT_EQ(m->defaults().size(), 1u);
  EXPECT_EQ(m->defaults()[0].Path, "defaults/kelv.ini");

  // The launcher's own fetch and download against the tree as a static server hosts it.
  testing::ReleaseServer server(release.path());
  Result<release::launcherManifest> fetched =
      release::fetchLauncherManifest(Context::background(), server.endpoint(), publicKey);
  ASSERT_TRUE(fetched) << fetched.error().text();
  net::HttpClient http(net::HttpClientOptions{.disableCompression = true});
  testing::TempDir install;
  for (const auto* list : {&fetched->files(), &fetched->defaults()}) {
    for (const release::launcherFile& f : *list) {
      Result<void> r = release::downloadLauncherFile(Context::background(), http, server.endpoint(),
                                                     install / f.Path, f);
      ASSERT_TRUE(r) << f.Path << ": " << r.error().text();
      EXPECT_EQ(testing::readFile(install / f.Path), testing::readFile(client / f.Path));
    }
  }

  // Publishing again shares every payload.
  Ran again = publishTo(release.path(), "1.0.1");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("0 payloads written, 5 reused"), std::string::npos) << again.out;
}

TEST_F(ReleaseTool, VerifyCatchesTampering) {
  ASSERT_EQ(publishTo(release.path()).code, 0);
  Result<release::launcherManifest> m = readManifest();
  ASSERT_TRUE(m);
  const release::launcherFile& town = m->files()[1];
  const std::string payload = release / ("files/" + town.Download.Path);
  const std::string original = testing::readFile(payload);
  const std::string manifest = testing::readFile(release / "manifest.json");

  std::string changed = original;
  changed[changed.size() / 2] ^= 0x20;
  testing::writeFile(payload, changed);
  Ran v = verifyRelease();
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(
      v.err,
      "sorn-release verify: payload sha256/size verification failed: data/maps/deep/town.map\n");
  testing::writeFile(payload, original);

  std::string edited = manifest;
  edited.replace(edited.find("\"version\": \"1.0.0\""), 18, "\"version\": \"1.0.1\"");
  testing::writeFile(release / "manifest.json", edited);
  v = verifyRelease();
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.err, "sorn-release verify: launcher manifest signature verification failed\n");
  testing::writeFile(release / "manifest.json", manifest);

  fs::remove(release / ("files/" + m->files()[0].Download.Path));
  v = verifyRelease();
  EXPECT_EQ(v.code, 1);
  EXPECT_NE(v.err.find("no such file"), std::string::npos) << v.err;

  v = runTool({"verify", "--release", release.path(), "--public-key-hex",
               testing::makeTestKey().publicKeyHex});
  EXPECT_EQ(v.err, "sorn-release verify: unsupported launcher manifest signature\n");
}

TEST_F(ReleaseTool, RefusesWhatTheManifestRulesRefuse) {
  struct Case {
    const char* name;
    std::string extra;  // a file added to the client folder
    std::string error;
  };
  const std::vector<Case> cases = {
      {"backslash", "data/a\\b.txt", "launcher manifest file is invalid: data/a\\b.txt"},
      {"colon", "c:d", "launcher manifest file is invalid: c:d"},
      // Files are listed in byte order, so the lower-case path comes second.
      {"letter case", "DATA/EMPTY.DAT",
       "launcher manifest contains duplicate path: data/empty.dat"},
      {"default over a file", "defaults/hotkey", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(client / c.extra, "x");
    std::string error = c.error;
    if (error.empty()) {
      testing::writeFile(client / "hotkey", "y");
      error = "launcher manifest contains duplicate target: hotkey";
    }
    testing::TempDir out;
    Ran p = publishTo(out.path());
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err, "sorn-release publish: " + error + "\n");
    EXPECT_TRUE(fs::is_empty(out.path())) << "nothing is written for a refused folder";
    fs::remove(client / c.extra);
    fs::remove(client / "hotkey");
  }

  // Names and texts that are not UTF-8 would be rewritten in the manifest and then fail the
  // launcher's signature check, so they are refused before anything is written.
  testing::writeFile(client / "bad\xffname", "x");
  Ran p = publishTo(release.path());
  EXPECT_EQ(p.code, 1);
  EXPECT_NE(p.err.find("bad\xffname: file name is not UTF-8"), std::string::npos) << p.err;
  fs::remove(client / "bad\xffname");
  p = publishTo(release.path(), "1.0\xff");
  EXPECT_EQ(p.code, 1);
  EXPECT_NE(p.err.find("must be UTF-8"), std::string::npos) << p.err;
  EXPECT_TRUE(fs::is_empty(release.path()));

  fs::remove(client / "game");
  p = publishTo(release.path());
  EXPECT_EQ(p.code, 1);
  EXPECT_NE(p.err.find("\"game\""), std::string::npos) << p.err;
}

TEST(ReleaseToolCommandLine, HelpAndUsage) {
  Ran help = runTool({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* word : {"keygen --out FILE", "publish --client DIR --key FILE --version V",
                           "verify --release RELEASE --public-key-hex KEY", "privateKeyHex"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  EXPECT_EQ(runTool({}).code, 2);
  EXPECT_EQ(runTool({"sign"}).code, 2);
  Ran missing = runTool({"verify", "--release", "x"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("needs --public-key-hex"), std::string::npos) << missing.err;
  EXPECT_EQ(runTool({"keygen", "--out", "a", "--bogus", "b"}).code, 2);
}

}  // namespace
}  // namespace sorn::releasetool
