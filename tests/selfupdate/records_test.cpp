// The self-update manifest and job checks, the signed bytes and the records' JSON forms.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "selfupdate/files.h"
#include "selfupdate/records.h"
#include "support/selfupdate_fixture.h"

namespace sorn::selfupdate {
namespace {

using sorn::testing::TestKey;

std::string toUpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z')
      c = char(c - 'a' + 'A');
  return s;
}

class ManifestRules : public ::testing::Test {
 protected:
  TestKey key = sorn::testing::makeTestKey("self-update records");
  Manifest good = sorn::testing::makeSelfUpdateManifest(key, "launcher bytes", "updater bytes");

  // `change` applied to a good manifest, signed again unless the change is to the signature.
  Result<void> validateChanged(const std::function<void(Manifest&)>& change, bool resign = true) {
    Manifest m = good;
    change(m);
    if (resign) {
      EXPECT_TRUE(SignManifest(key.secret, m));
    }
    return ValidateManifest(key.publicKey, m);
  }
};

TEST_F(ManifestRules, EachRuleGivesItsText) {
  const std::string metadata = "self-update manifest metadata is invalid";
  const std::string sigMetadata = "self-update manifest signature metadata is invalid";
  const std::string sigFailed = "self-update manifest signature verification failed";
  auto atLimit = [](File& f, int64_t size, std::string_view name) {
    f.Size = size;
    f.Path = "self-update/files/" + f.SHA256 + "/" + std::string(name);
  };
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    bool resign;
    std::string want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"good", [](Manifest&) {}, true, ""},
      {"kind in capitals", [](Manifest& m) { m.Kind = "SORN-MMO-LAUNCHER-SELF-UPDATE"; }, true,
       metadata},
      {"channel", [](Manifest& m) { m.Channel = "sorn-mmo-launcher-win32"; }, true, metadata},
      {"schema", [](Manifest& m) { m.Schema = 2; }, true, metadata},
      {"protocol", [](Manifest& m) { m.UpdaterProtocol = 2; }, true, metadata},
      {"30 February", [](Manifest& m) { m.Version = "20260230-120000"; }, true, metadata},
      {"launcher at its limit",
       [&](Manifest& m) { atLimit(m.Launcher, 268435456, "Sorn-MMO.exe"); }, true, ""},
      {"launcher one byte above",
       [&](Manifest& m) { atLimit(m.Launcher, 268435457, "Sorn-MMO.exe"); }, true,
       "launcher: file metadata is invalid"},
      {"updater at its limit",
       [&](Manifest& m) { atLimit(m.Updater, 67108864, "LauncherUpdater.exe"); }, true, ""},
      {"updater one byte above",
       [&](Manifest& m) { atLimit(m.Updater, 67108865, "LauncherUpdater.exe"); }, true,
       "updater: file metadata is invalid"},
      {"size 0", [](Manifest& m) { m.Launcher.Size = 0; }, true,
       "launcher: file metadata is invalid"},
      {"digest of 63 digits", [](Manifest& m) { m.Updater.SHA256.pop_back(); }, true,
       "updater: file metadata is invalid"},
      {"upper-case digest, lower-case path",
       [](Manifest& m) { m.Launcher.SHA256 = toUpperAscii(m.Launcher.SHA256); }, true, ""},
      {"upper-case path",
       [](Manifest& m) {
         m.Launcher.SHA256 = toUpperAscii(m.Launcher.SHA256);
         m.Launcher.Path = "self-update/files/" + m.Launcher.SHA256 + "/Sorn-MMO.exe";
       },
       true, "launcher: content-addressed path is invalid"},
      {"file name swapped",
       [](Manifest& m) { m.Updater.Path = m.Updater.Path.substr(0, 82) + "/Sorn-MMO.exe"; }, true,
       "updater: content-addressed path is invalid"},
      {"algorithm in capitals", [](Manifest& m) { m.Signature.Algorithm = "Ed25519"; }, false,
       sigMetadata},
      {"key identifier in capitals",
       [](Manifest& m) { m.Signature.KeyID = toUpperAscii(m.Signature.KeyID); }, false,
       sigMetadata},
      {"blank before the value", [](Manifest& m) { m.Signature.Value = " " + m.Signature.Value; },
       false, ""},
      {"value of 126 digits", [](Manifest& m) { m.Signature.Value.resize(126); }, false, sigFailed},
      {"value in capitals",
       [](Manifest& m) { m.Signature.Value = toUpperAscii(m.Signature.Value); }, false, ""},
      {"content changed after signing", [](Manifest& m) { m.Version = "20270101-000000"; }, false,
       sigFailed},
  };
  for (const Case& c : cases) {
    Result<void> r = validateChanged(c.change, c.resign);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.want) << c.name;
  }
}

TEST_F(ManifestRules, FirstFailingRuleDecides) {
  // Bad metadata, bad files and a bad signature at once: the metadata is reported.
  Manifest m = good;
  m.Kind = "other";
  m.Launcher.Size = 0;
  m.Signature.Value = "zz";
  EXPECT_EQ(ValidateManifest(key.publicKey, m).error().text(),
            "self-update manifest metadata is invalid");
  // A bad digest and a bad path: the digest is reported.
  EXPECT_EQ(validateFile("elsewhere", 5, "xyz", "Sorn-MMO.exe", 10).error().text(),
            "file metadata is invalid");
  // Another key: its identifier differs before any signature is checked.
  const TestKey other = sorn::testing::makeTestKey("another key");
  EXPECT_EQ(ValidateManifest(other.publicKey, good).error().text(),
            "self-update manifest signature metadata is invalid");
}

TEST(SelfUpdateTexts, VersionsSessionsDigests) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"20260925-022940", true},
                                         {"20240229-235959", true},
                                         {"20230229-000000", false},
                                         {"20260230-120000", false},
                                         {"2026092-5022940", false},
                                         {"20261301-000000", false},
                                         {"20260925-240000", false},
                                         {"20260925-006000", false},
                                         {"20260925-000060", false},
                                         {"20260925-02294", false},
                                         {"20260925+022940", false},
                                         {"2026092a-022940", false}})
    EXPECT_EQ(ValidVersion(c.text), c.valid) << c.text;

  EXPECT_TRUE(ValidSession("0123456789abcdefABCDEF0123456789"));
  EXPECT_FALSE(ValidSession("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(ValidSession("0123456789abcdef0123456789abcdeg"));
  EXPECT_TRUE(ValidSHA256(std::string(64, 'F')));
  EXPECT_FALSE(ValidSHA256(std::string(66, 'f')));
}

TEST(SelfUpdateManifestBytes, CompactEveryKeySignatureEmpty) {
  Manifest m;
  m.Schema = 1;
  m.Kind = "k";
  m.Channel = "c<";
  m.Version = "20260925-022940";
  m.UpdaterProtocol = 1;
  m.Launcher = {"a", 1, "b"};
  m.Updater = {"c", -2, "d"};
  m.Signature = {"ed25519", "0011", "ff"};
  EXPECT_EQ(ManifestBytes(m),
            R"({"schema":1,"kind":"k","channel":"c\u003c","version":"20260925-022940",)"
            R"("updaterProtocol":1,"launcher":{"path":"a","size":1,"sha256":"b"},)"
            R"("updater":{"path":"c","size":-2,"sha256":"d"},)"
            R"("signature":{"algorithm":"","keyID":"","value":""}})");
  crypto::PublicKey zero{};
  EXPECT_EQ(KeyID(zero), "66687aadf862bd77");
}

TEST(SelfUpdateJob, FieldsAreChecked) {
  const TestKey key = sorn::testing::makeTestKey("job");
  Job good{1,
           "0123456789abcdef0123456789abcdef",
           42,
           0,
           "staged",
           {},
           sorn::testing::makeSelfUpdateManifest(key, "l", "u")};
  struct Case {
    std::string name;
    std::function<void(Job&)> change;
    std::string want;
  };
  const std::string invalid = "self-update job metadata is invalid";
  for (const Case& c : std::vector<Case>{
           {"staged", [](Job&) {}, ""},
           {"replaced", [](Job& j) { j.Phase = "replaced"; }, ""},
           {"awaiting-ready with a candidate",
            [](Job& j) {
              j.Phase = "awaiting-ready";
              j.CandidatePID = 7;
            },
            ""},
           {"phase done", [](Job& j) { j.Phase = "done"; }, invalid},
           {"phase in capitals", [](Job& j) { j.Phase = "Staged"; }, invalid},
           {"parent 0", [](Job& j) { j.ParentPID = 0; }, invalid},
           {"schema 2", [](Job& j) { j.Schema = 2; }, invalid},
           {"short session", [](Job& j) { j.Session.pop_back(); }, invalid},
           {"manifest error unchanged", [](Job& j) { j.Manifest.Launcher.Size = 0; },
            "launcher: file metadata is invalid"},
       }) {
    Job j = good;
    c.change(j);
    Result<void> r = ValidateJob(key.publicKey, j);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.want) << c.name;
  }
}

TEST(SelfUpdateJob, FileFormIsExactAndReadsBack) {
  const TestKey key = sorn::testing::makeTestKey("job form");
  Job job{1,
          "0123456789abcdef0123456789abcdef",
          42,
          0,
          "staged",
          std::chrono::sys_days{std::chrono::year{2026} / 9 / 25} + std::chrono::hours{2} +
              std::chrono::milliseconds{500},
          sorn::testing::makeSelfUpdateManifest(key, "l", "u")};
  json::Writer w(json::Writer::Style::Indented);
  encodeJSON(w, job);
  const std::string text = w.str();
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema\": 1,\n  \"session\": "
                       "\"0123456789abcdef0123456789abcdef\",\n  \"parentPID\": 42,\n"
                       "  \"phase\": \"staged\",\n"
                       "  \"createdAt\": \"2026-09-25T02:00:00.5Z\",\n"
                       "  \"manifest\": {\n    \"schema\": 1,\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n    }\n  }\n}")) << text;

  job.CandidatePID = 9;
  json::Writer withCandidate(json::Writer::Style::Indented);
  encodeJSON(withCandidate, job);
  EXPECT_NE(withCandidate.str().find("\"parentPID\": 42,\n  \"candidatePID\": 9,\n  \"phase\""),
            std::string::npos);

  // Keys in another letter case and unknown keys.
  std::string other = withCandidate.str();
  other.replace(other.find("\"parentPID\""), 11, "\"PARENTPID\"");
  other.insert(1, "\n  \"comment\": [1, {\"x\": null}],");
  Result<json::Document> doc = json::parse(other);
  ASSERT_TRUE(doc);
  Job back;
  ASSERT_TRUE(decodeJSON(doc->root(), back));
  EXPECT_EQ(back, job);
}

}  // namespace
}  // namespace sorn::selfupdate
