#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace sorn::platform {
namespace {

using sorn::testing::TempDir;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Files, SystemErrorsCarryTheOperationPathAndKind) {
  TempDir tmp;
  const std::string missing = tmp / "missing";

  auto st = stat(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stat " + missing + ": no such file or directory");
  EXPECT_TRUE(st.error().is(Errc::NotFound));

  auto read = readFile(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(read.error().is(Errc::NotFound));

  auto removed = removeFile(missing);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "remove " + missing + ": no such file or directory");

  auto free = availableBytes(missing);
  ASSERT_FALSE(free);
  EXPECT_TRUE(free.error().is(Errc::NotFound));

  auto listed = listDir(missing);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().is(Errc::NotFound));
}

TEST(Files, StatTellsKindsAndFollowsLinksOnlyWhenAsked) {
  TempDir tmp;
  sorn::testing::writeFile(tmp / "f", "12345");
  ASSERT_EQ(::symlink((tmp / "f").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);

  auto file = stat(tmp / "f");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->kind, FileKind::File);
  EXPECT_EQ(file->size, 5);
  EXPECT_EQ(stat(tmp.path())->kind, FileKind::Directory);
  EXPECT_EQ(stat(tmp / "link")->kind, FileKind::File);
  EXPECT_EQ(stat(tmp / "link", Follow::NoLinks)->kind, FileKind::Symlink);
  EXPECT_EQ(stat("/dev/null")->kind, FileKind::Other);

  EXPECT_TRUE(exists(tmp / "dangling"));
  EXPECT_FALSE(stat(tmp / "dangling"));
  EXPECT_FALSE(exists(tmp / "nowhere"));
}

// Many paths at once give what one stat of each gives, whatever lies on the way.
TEST(Files, StatEachSaysWhatStatSaysOfEachPath) {
  TempDir tmp;
  const std::string root = tmp / "root";
  sorn::testing::writeFile(root + "/top", "1");
  sorn::testing::writeFile(root + "/a/b/deep", "12345");
  sorn::testing::writeFile(root + "/a/other", "12");
  sorn::testing::writeFile(root + "/locked/inside", "123");
  sorn::testing::writeFile(tmp / "outside/far", "1234");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (root + "/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/a/other").c_str(), (root + "/a/link").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (root + "/a/dangling").c_str()), 0);
  // Searchable but not readable: a lookup in it works, a listing would not.
  ASSERT_EQ(::chmod((root + "/locked").c_str(), 0311), 0);
  const std::vector<std::string_view> paths = {
      "a/b/deep",      "top",          "a/other", "a/b",   "a/link",
      "a/dangling",    "a/missing",    "gone/x",  "top/x", "to-outside/far",
      "locked/inside", "a/b/../other", "a/",      "",      "a/b/deep"};
  // Filled whatever the slots held before.
  std::vector<std::optional<FileInfo>> infos(paths.size(), FileInfo{.size = -1});
  statEach(root, paths, infos);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const auto one = stat(nativeJoin(root, paths[i]));
    ASSERT_EQ(infos[i].has_value(), one.has_value());
    if (one) {
      EXPECT_EQ(infos[i]->kind, one->kind);
      EXPECT_EQ(infos[i]->size, one->size);
      EXPECT_EQ(infos[i]->modified, one->modified);
    }
  }
  EXPECT_EQ(infos[0]->size, 5);
  EXPECT_EQ(infos[9]->size, 4);
  EXPECT_EQ(infos[10]->size, 3);
  ::chmod((root + "/locked").c_str(), 0755);
}

TEST(Files, RemoveFileTakesFilesAndEmptyFoldersOnly) {
  TempDir tmp;
  sorn::testing::writeFile(tmp / "full/f", "x");
  ASSERT_TRUE(makeDirs(tmp / "empty"));
  sorn::testing::writeFile(tmp / "file", "x");

  EXPECT_TRUE(removeFile(tmp / "file"));
  EXPECT_TRUE(removeFile(tmp / "empty"));
  auto full = removeFile(tmp / "full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "remove " + (tmp / "full") + ": directory not empty");
  EXPECT_FALSE(exists(tmp / "file"));
  EXPECT_FALSE(exists(tmp / "empty"));
  EXPECT_TRUE(exists(tmp / "full/f"));
}

TEST(Files, RemoveTreeDoesNotFollowLinksAndAcceptsMissing) {
  TempDir tmp;
  sorn::testing::writeFile(tmp / "outside/keep", "keep");
  sorn::testing::writeFile(tmp / "tree/a/b/c", "x");
  sorn::testing::writeFile(tmp / "tree/top", "x");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "tree/a/link").c_str()), 0);

  ASSERT_TRUE(removeTree(tmp / "tree"));
  EXPECT_FALSE(exists(tmp / "tree"));
  EXPECT_EQ(sorn::testing::readFile(tmp / "outside/keep"), "keep");

  EXPECT_TRUE(removeTree(tmp / "tree"));
  // A link given as the tree itself is removed, not its target.
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_TRUE(removeTree(tmp / "link"));
  EXPECT_FALSE(exists(tmp / "link"));
  EXPECT_TRUE(exists(tmp / "outside/keep"));
}

TEST(Files, MakeDirsCreatesParentsAndRefusesAFileInTheWay) {
  TempDir tmp;
  ASSERT_TRUE(makeDirs(tmp / "a/b/c"));
  EXPECT_EQ(stat(tmp / "a/b/c")->kind, FileKind::Directory);
  EXPECT_TRUE(makeDirs(tmp / "a/b/c"));
  EXPECT_TRUE(makeDirs(tmp / "a/b/c/"));

  sorn::testing::writeFile(tmp / "file", "x");
  auto over = makeDirs(tmp / "file/sub");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(Errc::NotADirectory)) << over.error().text();
}

// Below a root nothing goes through a link: a query and a creation stop at one with
// Errc::Link, and an emptied-folder removal leaves a link and its target alone.
TEST(Files, BelowARootNoLinkIsFollowedOrRemoved) {
  TempDir tmp;
  const std::string root = tmp / "root";
  sorn::testing::writeFile(tmp / "outside/sub/file", "outside");
  sorn::testing::writeFile(root + "/real/file", "inside");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "nothing").c_str(), (root + "/real/dangling").c_str()), 0);

  EXPECT_EQ(statBelow(root, "real/file")->kind, FileKind::File);
  EXPECT_EQ(statBelow(root, "real/dangling")->kind, FileKind::Symlink);
  EXPECT_EQ(statBelow(root, "link")->kind, FileKind::Symlink);
  EXPECT_TRUE(statBelow(root, "real/missing/file").error().is(Errc::NotFound));
  EXPECT_TRUE(statBelow(root, "real/file/x").error().is(Errc::NotADirectory));
  for (const char* through : {"link/sub/file", "link/sub", "real/dangling/x"}) {
    auto info = statBelow(root, through);
    ASSERT_FALSE(info) << through;
    EXPECT_TRUE(info.error().is(Errc::Link)) << info.error().text();
  }
  EXPECT_EQ(statBelow(root, "link/sub").error().text(), "folder " + root + "/link is a link");

  ASSERT_TRUE(makeDirsBelow(root, "real/a/b"));
  EXPECT_EQ(stat(root + "/real/a/b")->kind, FileKind::Directory);
  EXPECT_TRUE(makeDirsBelow(root, "real/a/b"));
  for (const char* through : {"link/new", "real/dangling/new"}) {
    auto made = makeDirsBelow(root, through);
    ASSERT_FALSE(made) << through;
    EXPECT_TRUE(made.error().is(Errc::Link)) << made.error().text();
  }
  EXPECT_FALSE(exists(tmp / "outside/new"));
  EXPECT_FALSE(exists(tmp / "nothing"));

  ASSERT_EQ(::symlink((tmp / "outside/sub").c_str(), (root + "/to-folder").c_str()), 0);
  sorn::testing::writeFile(tmp / "empty/.keep", "");
  ASSERT_TRUE(removeFile(tmp / "empty/.keep"));
  ASSERT_EQ(::symlink((tmp / "empty").c_str(), (root + "/to-empty").c_str()), 0);
  for (const char* link : {"to-empty", "to-folder"}) {
    auto removed = removeEmptyFolder(root + "/" + link);
    ASSERT_FALSE(removed) << link;
    EXPECT_TRUE(removed.error().is(Errc::Link)) << removed.error().text();
    EXPECT_TRUE(exists(root + "/" + link)) << link;
  }
  EXPECT_TRUE(exists(tmp / "empty"));
  EXPECT_FALSE(removeEmptyFolder(root + "/real"));  // not empty
  ASSERT_TRUE(removeEmptyFolder(root + "/real/a/b"));
  EXPECT_FALSE(exists(root + "/real/a/b"));
}

TEST(Files, MakeTempDirGivesDistinctPrivateFolders) {
  TempDir tmp;
  auto first = makeTempDir(tmp.path(), "stage-");
  auto second = makeTempDir(tmp.path(), "stage-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(dirName(*first), tmp.path());
  EXPECT_TRUE(baseName(*first).starts_with("stage-"));
  EXPECT_GT(baseName(*first).size(), std::strlen("stage-"));
  struct stat st;
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_FALSE(makeTempDir(tmp / "missing", "x"));
}

TEST(Files, ListDirGivesNamesWithoutDots) {
  TempDir tmp;
  sorn::testing::writeFile(tmp / "a", "");
  sorn::testing::writeFile(tmp / "sub/b", "");
  auto names = listDir(tmp.path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "sub"}));
}

TEST(Files, WriteFileAtomicReplacesWholeAndLeavesNoTemporary) {
  TempDir tmp;
  const std::string path = tmp / "state.json";
  sorn::testing::writeFile(path, "old content that is longer");
  // A leftover of an interrupted write is simply overwritten.
  sorn::testing::writeFile(path + ".launcher-new", "stale");

  ASSERT_TRUE(writeFileAtomic(path, "{}", ".launcher-new"));
  EXPECT_EQ(*readFile(path), "{}");
  EXPECT_FALSE(exists(path + ".launcher-new"));

  // A folder in the way of the temporary file: the write fails and the target is untouched.
  ASSERT_TRUE(makeDirs(path + ".new"));
  auto blocked = writeFileAtomic(path, "lost", ".new");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(Errc::IsADirectory)) << blocked.error().text();
  EXPECT_EQ(*readFile(path), "{}");

  // The target's folder missing: an error, nothing created.
  EXPECT_FALSE(writeFileAtomic(tmp / "no/such/file", "x", ".new"));
  EXPECT_FALSE(exists(tmp / "no"));
}

TEST(Files, RenameReplaceOverwritesTheTarget) {
  TempDir tmp;
  sorn::testing::writeFile(tmp / "from", "new");
  sorn::testing::writeFile(tmp / "to", "old");
  ASSERT_TRUE(renameReplace(tmp / "from", tmp / "to"));
  EXPECT_EQ(*readFile(tmp / "to"), "new");
  EXPECT_FALSE(exists(tmp / "from"));

  auto missing = renameReplace(tmp / "from", tmp / "to");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::NotFound));
  EXPECT_EQ(missing.error().text(),
            "rename " + (tmp / "from") + " " + (tmp / "to") + ": no such file or directory");
}

TEST(Files, FileReadsWritesAndClosesOnce) {
  TempDir tmp;
  const std::string path = tmp / "data";
  std::string big(200 * 1024, 'x');
  big[123456] = 'y';
  {
    auto out = File::open(path, File::Mode::CreateTruncate);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->writeAll(bytes(big)));
    ASSERT_TRUE(out->sync());
    ASSERT_TRUE(out->close());
    EXPECT_TRUE(out->close());  // idempotent
    EXPECT_EQ(out->fd(), -1);
  }
  EXPECT_EQ(*readFile(path), big);
  ASSERT_TRUE(syncFile(path));
  ASSERT_TRUE(syncDirectory(tmp.path()));
  ASSERT_TRUE(syncFileSystem(path));
  EXPECT_TRUE(syncFileSystem(tmp / "missing").error().is(Errc::NotFound));

  // CreateTruncate cuts an existing file.
  {
    auto out = File::open(path, File::Mode::CreateTruncate);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->writeAll(bytes("ab")));
  }
  auto in = File::open(path, File::Mode::Read);
  ASSERT_TRUE(in);
  uint8_t buf[16];
  EXPECT_EQ(*in->read(buf), 2u);
  EXPECT_EQ(*in->read(buf), 0u);

  // Moving hands the descriptor over; the moved-from file closes nothing.
  File moved = std::move(*in);
  EXPECT_EQ(in->fd(), -1);
  EXPECT_GE(moved.fd(), 0);

  auto dir = readFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().is(Errc::IsADirectory)) << dir.error().text();
}

TEST(Files, MakeExecutableAddsExecuteWhereReadIsAllowed) {
  TempDir tmp;
  const std::string file = tmp / "game";
  sorn::testing::writeFile(file, "#!/bin/sh\n");
  const struct {
    mode_t before, after;
  } cases[] = {{0644, 0755}, {0600, 0700}, {0640, 0750}, {0755, 0755}, {0200, 0200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    ASSERT_TRUE(makeExecutable(file));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
  EXPECT_TRUE(makeExecutable(tmp / "missing").error().is(Errc::NotFound));
}

TEST(Files, AvailableBytesOfAnExistingFolder) {
  TempDir tmp;
  auto free = availableBytes(tmp.path());
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_GT(*free, 0u);
}

}  // namespace
}  // namespace sorn::platform
