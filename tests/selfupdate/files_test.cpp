// Self-update file operations: safe JSON writes, hashing and verification, the command-line
// words and the ready marker.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/files.h"
#include "selfupdate/files.h"
#include "support/temp_dir.h"

namespace sorn::selfupdate {
namespace {

using sorn::testing::readFile;
using sorn::testing::TempDir;
using sorn::testing::writeFile;

TEST(SelfUpdatePaths, LayoutUnderTheRoot) {
  EXPECT_EQ(Root("/g"), platform::cleanPath("/g/.launcher/self-update"));
  EXPECT_EQ(JobPath("/g"), platform::cleanPath("/g/.launcher/self-update/job.json"));
  EXPECT_EQ(FailedPath("/g/"), platform::cleanPath("/g/.launcher/self-update/failed.json"));
  EXPECT_EQ(CandidatePath("/g", "Sorn-MMO.exe"),
            platform::cleanPath("/g/.launcher/self-update/candidate/Sorn-MMO.exe"));
  EXPECT_EQ(ReadyPath("/g", "ab"), platform::cleanPath("/g/.launcher/self-update/ready/ab.json"));
  EXPECT_EQ(LauncherPath("/l"), platform::cleanPath("/l/Sorn-MMO.exe"));
  EXPECT_EQ(UpdaterPath("/l/SornMMO"), platform::cleanPath("/l/SornMMO/LauncherUpdater.exe"));
}

TEST(SelfUpdateWriteJSON, ReplacesWholeAndClearsLeftOvers) {
  TempDir dir;
  const std::string path = dir / "a/b/failed.json";
  FailedUpdate record{1, "ab", "20260925-022940", "boom", {}};
  ASSERT_TRUE(WriteJSON(path, record));  // folders are made
  EXPECT_EQ(readFile(path),
            "{\n  \"schema\": 1,\n  \"sha256\": \"ab\",\n  \"version\": \"20260925-022940\",\n"
            "  \"error\": \"boom\",\n  \"failedAt\": \"1970-01-01T00:00:00Z\"\n}");

  // A left-over ".new" from a crash is deleted first.
  writeFile(path + ".new", "half a record");
  record.Error = "second";
  ASSERT_TRUE(WriteJSON(path, record));
  EXPECT_FALSE(platform::exists(path + ".new"));
  FailedUpdate back;
  ASSERT_TRUE(ReadJSON(path, back));
  EXPECT_EQ(back.Error, "second");

  // A target that cannot be replaced: the error, and no temporary file left.
  ASSERT_TRUE(platform::makeDirs(dir / "dir.json/inside"));
  EXPECT_FALSE(WriteJSON(dir / "dir.json", record));
  EXPECT_FALSE(platform::exists(dir / "dir.json.new"));
}

TEST(SelfUpdateReadJSON, ErrorsComeBackAsTheyAre) {
  TempDir dir;
  FailedUpdate record;
  auto missing = ReadJSON(dir / "none.json", record);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::NotFound));
  writeFile(dir / "two.json", "{} {}");
  EXPECT_FALSE(ReadJSON(dir / "two.json", record));
  writeFile(dir / "type.json", R"({"Schema": "1"})");
  EXPECT_FALSE(ReadJSON(dir / "type.json", record));
}

TEST(SelfUpdateVerifyFile, SizeAndDigest) {
  TempDir dir;
  const std::string path = dir / "Sorn-MMO.exe";
  writeFile(path, "launcher");
  Result<FileDigest> digest = HashFile(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, 8);
  EXPECT_EQ(digest->sha256, crypto::sha256Hex("launcher"));

  File record{"unused", 8, crypto::sha256Hex("launcher")};
  EXPECT_TRUE(VerifyFile(path, record));
  File upper = record;
  for (char& c : upper.SHA256)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifyFile(path, upper));

  const std::string failed = "file verification failed: Sorn-MMO.exe";
  writeFile(path, "launche");  // one byte short
  EXPECT_EQ(VerifyFile(path, record).error().text(), failed);
  writeFile(path, "launcheR");  // same size, other digest
  EXPECT_EQ(VerifyFile(path, record).error().text(), failed);
  auto missing = VerifyFile(dir / "none", record);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::NotFound));
}

TEST(SelfUpdateContext, WordsFromTheCommandLine) {
  const std::string session = "0123456789ABCDEF0123456789ABCDEF";
  std::vector<std::string> args = {"--launcher-dev-ui", "--self-update-session=" + session + " ",
                                   "--launcher-sha256= ABC", "--SELF-UPDATE-SESSION=ff"};
  EXPECT_EQ(ContextFromArgs(args), (RuntimeContext{"0123456789abcdef0123456789abcdef", "abc"}));
  args.push_back("--self-update-session=second");
  args.push_back("--launcher-sha256=");
  EXPECT_EQ(ContextFromArgs(args), (RuntimeContext{"second", ""}));
  EXPECT_EQ(ContextFromArgs({}), RuntimeContext{});
}

TEST(SelfUpdateReady, MarkerOnlyForAValidPair) {
  TempDir dir;
  const std::string session = "0123456789abcdef0123456789abcdef";
  const std::string sha = std::string(64, 'a');
  EXPECT_TRUE(ConfirmReady(dir.path(), "", ""));
  EXPECT_FALSE(platform::exists(Root(dir.path())));
  for (auto [s, h] : std::vector<std::pair<std::string, std::string>>{
           {session, ""}, {"", sha}, {session + "0", sha}, {session, sha.substr(1)}})
    EXPECT_EQ(ConfirmReady(dir.path(), s, h).error().text(),
              "self-update ready context is invalid");
  EXPECT_FALSE(platform::exists(Root(dir.path())));

  ASSERT_TRUE(ConfirmReady(dir.path(), session, sha));
  ReadyMarker marker;
  ASSERT_TRUE(ReadJSON(ReadyPath(dir.path(), session), marker));
  EXPECT_EQ(marker.Session, session);
  EXPECT_EQ(marker.SHA256, sha);
  EXPECT_LT(std::chrono::system_clock::now() - marker.ReadyAt, std::chrono::minutes(5));

  // The updater ends the update, and removes the marker's folder, while the marker is written.
  const std::string folder = platform::dirName(ReadyPath(dir.path(), session));
  setFileOpHook([&](std::string_view op, const std::string&) -> Result<void> {
    if (op == "replace")
      return platform::removeTree(folder);
    return {};
  });
  EXPECT_TRUE(ConfirmReady(dir.path(), session, sha));
  setFileOpHook(nullptr);
}

TEST(SelfUpdateSession, FreshLowerCaseHex) {
  Result<std::string> a = NewSession(), b = NewSession();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isLowerHex(*a, 32)) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace sorn::selfupdate
