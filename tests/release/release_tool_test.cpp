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

Ran runTool(const std::vector<std::string>& args, ErrIsTerminal terminal = ErrIsTerminal::No) {
  std::ostringstream out, err;
  int code = run(args, out, err, terminal);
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

  Ran publishTo(const std::string& out, const std::string& version = "1.0.0",
                std::vector<std::string> more = {}, ErrIsTerminal terminal = ErrIsTerminal::No) {
    std::vector<std::string> args = {"publish",   "--client", client.path(),    "--key", keyPath,
                                     "--version", version,    "--channel=live", "--out", out};
    args.insert(args.end(), more.begin(), more.end());
    return runTool(args, terminal);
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
  EXPECT_NE(again.out.find("0 payloads written, 5 reused, 0 damaged ones replaced"),
            std::string::npos)
      << again.out;
}

// A payload of the right size is not taken on trust: its name promises a digest.
TEST_F(ReleaseTool, APayloadIsReusedOnlyWhenItsDigestChecksOut) {
  ASSERT_EQ(publishTo(release.path()).code, 0);
  Result<release::launcherManifest> m = readManifest();
  ASSERT_TRUE(m) << m.error().text();
  const std::string payload = release / ("files/" + m->files()[1].Download.Path);
  const std::string good = testing::readFile(payload);
  std::string damaged = good;
  damaged[damaged.size() / 2] ^= 0x01;
  testing::writeFile(payload, damaged);

  Ran again = publishTo(release.path(), "1.0.1");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("0 payloads written, 4 reused, 1 damaged ones replaced"),
            std::string::npos)
      << again.out;
  EXPECT_TRUE(testing::readFile(payload) == good);
  EXPECT_EQ(verifyRelease().code, 0);
}

// Whatever the number of threads, the same client gives the same release; files large enough
// to be shared by all threads included.
TEST_F(ReleaseTool, ParallelPublishingGivesTheSameReleaseAndShowsProgressOnATerminal) {
  std::string big;
  big.reserve((64 << 20) + 4096);
  for (int i = 0; big.size() < (64u << 20) + 1; ++i)
    big += "map tile " + std::to_string(i % 5000) + " of the world\n";
  testing::writeFile(client / "data/world.pak", big);
  for (int i = 0; i < 40; ++i)
    testing::writeFile(client / ("data/small/" + std::to_string(i) + ".txt"),
                       "small file " + std::string(size_t(i) * 100, 's'));
  testing::TempDir one, several;

  Ran p1 = publishTo(one.path(), "2.0.0", {"--jobs", "1", "--level", "1"});
  ASSERT_EQ(p1.code, 0) << p1.err;
  EXPECT_EQ(p1.err, "");
  EXPECT_NE(p1.out.find("zstd level 1;"), std::string::npos) << p1.out;
  Ran p3 = publishTo(several.path(), "2.0.0", {"--jobs=3", "--level=1"}, ErrIsTerminal::Yes);
  ASSERT_EQ(p3.code, 0) << p3.err;
  EXPECT_TRUE(p3.err.starts_with("\rcompressing: ")) << p3.err;
  EXPECT_NE(p3.err.find("\rcompressing: 46/46 files, 64.4/64.4 MiB, "), std::string::npos)
      << p3.err;
  EXPECT_TRUE(p3.err.ends_with("\n")) << p3.err;

  EXPECT_TRUE(testing::readFile(one / "manifest.json") ==
              testing::readFile(several / "manifest.json"));
  Ran v = runTool({"verify", "--release", several.path(), "--public-key-hex", publicKeyHex});
  EXPECT_EQ(v.code, 0) << v.err;
}

TEST_F(ReleaseTool, RefusesLauncherPathsAndNamesWindowsCannotCreate) {
  const std::string owned =
      ": this path belongs to the launcher (its executable, its updater, \".launcher\" or "
      "\"SornMMO\"), not to a game release; publish the game's own files only";
  struct Case {
    std::string extra;  // a file added to the client folder
    std::string error;
  };
  const std::vector<Case> cases = {
      {".launcher/state.json", ".launcher/state.json" + owned},
      {".LAUNCHER", ".LAUNCHER" + owned},
      {"LauncherUpdater.exe", "LauncherUpdater.exe" + owned},
      {"sorn-mmo.EXE", "sorn-mmo.EXE" + owned},
      {"SornMMO/game", "SornMMO/game" + owned},
      // Windows would drop the trailing period or blank and name the launcher's files.
      {"Sorn-MMO.exe.", "Sorn-MMO.exe." + owned},
      {"Sorn-MMO.exe ", "Sorn-MMO.exe " + owned},
      {"sornmmo./x", "sornmmo./x" + owned},
      {".launcher./x", ".launcher./x" + owned},
      {"data/a<b", "data/a<b: Windows cannot create the name \"a<b\": it contains \"<\""},
      {"data/a>b", "data/a>b: Windows cannot create the name \"a>b\": it contains \">\""},
      {"data/a\"b", "data/a\"b: Windows cannot create the name \"a\"b\": it contains \"\"\""},
      {"data/a|b", "data/a|b: Windows cannot create the name \"a|b\": it contains \"|\""},
      {"data/a?b", "data/a?b: Windows cannot create the name \"a?b\": it contains \"?\""},
      {"data/a*b", "data/a*b: Windows cannot create the name \"a*b\": it contains \"*\""},
      {"data/a\tb",
       "data/a\tb: Windows cannot create the name \"a\tb\": it contains the control character "
       "U+0009"},
      {"data/name.", "data/name.: Windows cannot create the name \"name.\": it ends in a dot"},
      {"data/name ", "data/name : Windows cannot create the name \"name \": it ends in a blank"},
      {"con", "con: Windows cannot create the name \"con\": \"con\" is a device name on Windows"},
      {"data/Aux.tar.gz",
       "data/Aux.tar.gz: Windows cannot create the name \"Aux.tar.gz\": \"Aux\" is a device name "
       "on Windows"},
      {"nul/readme.txt",
       "nul/readme.txt: Windows cannot create the name \"nul\": \"nul\" is a device name on "
       "Windows"},
      {"data/COM1.log",
       "data/COM1.log: Windows cannot create the name \"COM1.log\": \"COM1\" is a device name on "
       "Windows"},
      {"lpt9",
       "lpt9: Windows cannot create the name \"lpt9\": \"lpt9\" is a device name on Windows"},
      {"data/prn .txt",
       "data/prn .txt: Windows cannot create the name \"prn .txt\": \"prn \" is a device name on "
       "Windows"},
      {"com\u00b2",
       "com\u00b2: Windows cannot create the name \"com\u00b2\": \"com\u00b2\" is a device name "
       "on Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    testing::writeFile(client / c.extra, "x");
    testing::TempDir out;
    Ran p = publishTo(out.path());
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err, "sorn-release publish: " + c.error + "\n");
    EXPECT_TRUE(fs::is_empty(out.path())) << "nothing is written for a refused folder";
    // The fixture's own files live in data/; anything else goes with its top folder.
    fs::remove_all(client /
                   (c.extra.starts_with("data/") ? c.extra : c.extra.substr(0, c.extra.find('/'))));
  }

  // Near misses are ordinary game files.
  for (std::string near :
       {"launcher/readme.txt", "SornMMO2/x", "data/.launcher/x", "data/sorn-mmo.exe",
        "data/CONSOLE.txt", "data/com10", "data/lpt0", "data/a.b", "data/con-fig.ini"})
    testing::writeFile(client / near, "x");
  Ran p = publishTo(release.path());
  EXPECT_EQ(p.code, 0) << p.err;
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
  for (std::string bad : {"--level=0", "--level=23", "--level=x", "--level=", "--jobs=0"}) {
    Ran r =
        runTool({"publish", "--client", "c", "--key", "k", "--version", "1", "--out", "o", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_NE(r.err.find("must be a whole number from 1 to"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace sorn::releasetool
