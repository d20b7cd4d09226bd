// Signed bytes and signature checks: the canonical encoding byte for byte, and every way a
// signed manifest can be changed or mislabelled.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "release/game_client.h"
#include "release/signature.h"
#include "support/release_fixture.h"

namespace sorn::release {
namespace {

TEST(LauncherManifestBytes, ExampleIsByteExact) {
  launcherManifest m = testing::minimalManifest();
  m.Signature = {"ed25519", "0011223344556677", "abcd"};  // never part of the signed bytes
  const std::string expected =
      R"({"schema":2,"downloadProfile":"zstd-go-best-v1","channel":"","version":"validation",)"
      R"("executable":"game","launchArgs":["sorn-launch-2026"],"files":null,"defaults":null,)"
      R"("signature":{"algorithm":"","keyID":"","value":""}})";
  EXPECT_EQ(launcherManifestBytes(m), expected);

  m.Files.emplace();
  std::string withEmpty = expected;
  withEmpty.replace(withEmpty.find("\"files\":null"), 12, "\"files\":[]");
  EXPECT_EQ(launcherManifestBytes(m), withEmpty);
}

TEST(LauncherManifestBytes, EscapesTextsByTheRules) {
  launcherManifest m = testing::minimalManifest();
  m.Channel = std::string("\"\\/\b\t\n\f\r\x01\x1f\x7f<>&\u2028\u2029\u00e9\U0001F600");
  ASSERT_EQ(m.Channel.size(), 26u);
  launcherFile f = testing::makeEntry("dir/file", "x", testing::PayloadEncoding::Raw).file;
  m.Files = std::vector<launcherFile>{f};
  m.Files->front().Size = -5;  // negative numbers keep their sign
  const std::string bytes = launcherManifestBytes(m);
  EXPECT_NE(bytes.find(R"("channel":"\"\\/\b\t\n\f\r\u0001\u001f)"
                       "\x7f"
                       R"(\u003c\u003e\u0026\u2028\u2029)"
                       "\u00e9\U0001F600\""),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find(R"({"path":"dir/file","size":-5,"sha256":")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"(","download":{"encoding":"raw","path":"payloads/)"), std::string::npos);
}

TEST(LauncherKeyID, IsTheFirstEightDigestBytes) {
  crypto::PublicKey key{};
  // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
  EXPECT_EQ(launcherKeyID(key), "66687aadf862bd77");
}

class SignedManifest : public ::testing::Test {
 protected:
  testing::TestKey key = testing::makeTestKey();
  testing::TestRelease rel = testing::makeRelease(
      key, testing::ReleaseContent{
               .version = "2.0/β",
               .channel = "live <eu>",
               .files = {{"game", "launchable"}, {"data/maps/a.map", std::string(5000, 'm')}},
               .defaults = {{"defaults/kelv.ini", "[video]\n"}}});
};

TEST_F(SignedManifest, VerifiesHoweverTheDocumentIsWritten) {
  ASSERT_TRUE(verifyLauncherContentSignature(key.publicKey, rel.manifest));

  // The same values, written with keys reordered, other white space and other escapes.
  const launcherManifest& m = rel.manifest;
  auto file = [](const launcherFile& f) {
    return "{ \"download\" : {\"sha256\":\"" + f.Download.SHA256 +
           "\",\"size\":" + std::to_string(f.Download.Size) + ",\"path\":\"payloads\\/" +
           f.Download.Path.substr(9) + "\",\"encoding\":\"" + f.Download.Encoding +
           "\"},\n  \"SHA256\":\"" + f.SHA256 + "\", \"size\":" + std::to_string(f.Size) +
           ", \"path\": " + json::quote(f.Path) + "}";
  };
  std::string doc =
      "{\n\t\"signature\": {\"value\":\"" + m.Signature.Value + "\", \"keyID\": \"" +
      m.Signature.KeyID +
      "\", \"algorithm\": \"ed25519\"},\n"
      "  \"defaults\": [" +
      file(m.defaults()[0]) + "],\n  \"files\": [" + file(m.files()[0]) + ",\r\n" +
      file(m.files()[1]) +
      "],\n  \"launchArgs\": [\"sorn-launch-2026\"], \"executable\": \"\\u0067ame\",\n"
      "  \"version\": \"2.0\\/\\u03b2\", \"channel\": \"live <eu>\",\n"
      "  \"downloadProfile\": \"zstd-go-best-v1\", \"schema\": 2\n}\n";
  Result<launcherManifest> decoded = decodeLauncherManifest(doc);
  ASSERT_TRUE(decoded) << decoded.error().text() << "\n" << doc;
  EXPECT_EQ(*decoded, m);
  EXPECT_TRUE(verifyLauncherContentSignature(key.publicKey, *decoded));

  Result<launcherManifest> published = decodeLauncherManifest(testing::manifestJson(m));
  ASSERT_TRUE(published);
  EXPECT_TRUE(verifyLauncherContentSignature(key.publicKey, *published));
}

TEST_F(SignedManifest, RefusesEveryChange) {
  const std::string a64(64, 'a');
  const std::string value = rel.manifest.Signature.Value;
  struct Case {
    const char* name;
    std::function<void(launcherManifest&)> change;
    std::string error;
  };
  auto big = [](launcherManifest& m) -> launcherFile& { return (*m.Files)[1]; };
  const std::string failed = "launcher manifest signature verification failed";
  const std::string unsupported = "unsupported launcher manifest signature";
  const std::vector<Case> cases = {
      {"untouched", [](launcherManifest&) {}, ""},
      {"upper-case value",
       [](launcherManifest& m) {
         for (char& c : m.Signature.Value)
           c = static_cast<char>(std::toupper(c));
       },
       ""},
      {"schema 1", [](launcherManifest& m) { m.Schema = 1; },
       "launcher manifest metadata is invalid"},
      {"profile", [](launcherManifest& m) { m.DownloadProfile = "unknown"; },
       "launcher manifest metadata is invalid"},
      {"encoding zip", [&](launcherManifest& m) { big(m).Download.Encoding = "zip"; },
       "invalid launcher download descriptor: data/maps/a.map"},
      {"payload path climbs", [&](launcherManifest& m) { big(m).Download.Path = "../game"; },
       "invalid launcher download descriptor: data/maps/a.map"},
      {"payload size raised", [&](launcherManifest& m) { big(m).Download.Size += 1; }, failed},
      {"other payload",
       [&](launcherManifest& m) {
         big(m).Download.SHA256 = a64;
         big(m).Download.Path = launcherPayloadPath("zstd", a64);
       },
       failed},
      {"channel", [](launcherManifest& m) { m.Channel = "test"; }, failed},
      {"algorithm case", [](launcherManifest& m) { m.Signature.Algorithm = "Ed25519"; },
       unsupported},
      {"algorithm empty", [](launcherManifest& m) { m.Signature.Algorithm.clear(); }, unsupported},
      {"key id upper case",
       [](launcherManifest& m) {
         for (char& c : m.Signature.KeyID)
           c = static_cast<char>(std::toupper(c));
       },
       unsupported},
      {"key id of another key",
       [](launcherManifest& m) { m.Signature.KeyID = testing::makeTestKey("other").keyID; },
       unsupported},
      {"no signature", [](launcherManifest& m) { m.Signature = {}; }, unsupported},
      {"value 126 digits", [&](launcherManifest& m) { m.Signature.Value = value.substr(2); },
       failed},
      {"value 130 digits", [&](launcherManifest& m) { m.Signature.Value = value + "00"; }, failed},
      {"blank before", [&](launcherManifest& m) { m.Signature.Value = " " + value; }, failed},
      {"blank after", [&](launcherManifest& m) { m.Signature.Value = value + " "; }, failed},
      {"not hex", [&](launcherManifest& m) { m.Signature.Value[7] = 'g'; }, failed},
      {"bit flipped",
       [&](launcherManifest& m) { m.Signature.Value[0] = value[0] == '0' ? '1' : '0'; }, failed},
  };
  for (const Case& c : cases) {
    launcherManifest m = rel.manifest;
    c.change(m);
    Result<void> r = verifyLauncherContentSignature(key.publicKey, m);
    EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.name;
  }
}

TEST(SignedManifestLists, AbsentAndEmptyAreDifferentReleases) {
  testing::TestKey key = testing::makeTestKey();
  launcherManifest absent = testing::minimalManifest();
  testing::resign(key, absent);
  ASSERT_TRUE(verifyLauncherContentSignature(key.publicKey, absent));

  // Served with "files": [] (or the reverse), the decoded record differs from what was signed.
  std::string doc = testing::manifestJson(absent);
  doc.replace(doc.find("\"files\": null"), 13, "\"files\": []");
  Result<launcherManifest> served = decodeLauncherManifest(doc);
  ASSERT_TRUE(served);
  Result<void> r = verifyLauncherContentSignature(key.publicKey, *served);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "launcher manifest signature verification failed");

  launcherManifest present = testing::minimalManifest();
  present.Defaults.emplace();
  testing::resign(key, present);
  doc = testing::manifestJson(present);
  doc.replace(doc.find("\"defaults\": []"), 14, "\"defaults\": null");
  served = decodeLauncherManifest(doc);
  ASSERT_TRUE(served);
  EXPECT_FALSE(verifyLauncherContentSignature(key.publicKey, *served));
}

}  // namespace
}  // namespace sorn::release
