// The Win32 file layer against real files: wide and long paths, replacing moves, listing,
// links and junctions that are never followed, and the free space.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/file_sharing.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace sorn::platform {
namespace {

using sorn::testing::TempDir;

// Makes `link` a symbolic link to the folder `target`; false where this system makes none for
// this user. Wine 8's CreateSymbolicLinkW reports success and makes nothing, so the link is
// looked for too.
bool makeFolderLink(const std::string& link, const std::string& target) {
  const std::wstring wideLink(link.begin(), link.end()), wideTarget(target.begin(), target.end());
  return ::CreateSymbolicLinkW(
             wideLink.c_str(), wideTarget.c_str(),
             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
         ::GetFileAttributesW(wideLink.c_str()) != INVALID_FILE_ATTRIBUTES;
}

constexpr const char* kNoLinks = "this system makes no folder links for this user";

TEST(FilesWin, WideAndLongPathsWorkThroughEveryCall) {
  TempDir tmp;
  // Beyond MAX_PATH (260) and with characters outside any ANSI code page.
  std::string deep = joinPath(tmp.path(), "遊戲資料 ünï");
  while (deep.size() < 400)
    deep = joinPath(deep, "a-rather-long-folder-name-0123456789");
  ASSERT_TRUE(makeDirs(deep));
  const std::string file = joinPath(deep, "檔案.sorn");
  ASSERT_TRUE(writeFileAtomic(file, "new bytes", ".launcher-new"));
  EXPECT_EQ(readFile(file).value_or(""), "new bytes");
  auto info = stat(file);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->kind, FileKind::File);
  EXPECT_EQ(info->size, 9);
  auto names = listDir(deep);
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, std::vector<std::string>{"檔案.sorn"});
  EXPECT_TRUE(availableBytes(deep).value_or(0) > 0);
  ASSERT_TRUE(removeTree(joinPath(tmp.path(), "遊戲資料 ünï")));
  EXPECT_FALSE(exists(file));
}

TEST(FilesWin, RenameReplacesAnOpenTargetAndErrorsKeepTheirKind) {
  TempDir tmp;
  const std::string from = joinPath(tmp.path(), "staged"), to = joinPath(tmp.path(), "target");
  ASSERT_TRUE(writeFileAtomic(from, "new", ".tmp"));
  ASSERT_TRUE(writeFileAtomic(to, "old", ".tmp"));
  {
    // Our readers share deletion, yet a move over a file open elsewhere is refused (access
    // denied; so does Wine) unless the volume renames with POSIX semantics: it is busy, and the
    // retry goes through once the reader is done.
    auto reader = File::open(to, File::Mode::Read);
    ASSERT_TRUE(reader);
    auto moved = renameReplace(from, to);
    if (!moved) {
      EXPECT_TRUE(fileBusy(moved.error())) << moved.error().text();
    }
  }
  EXPECT_TRUE(
      retryWhileBusy([&] { return exists(from) ? renameReplace(from, to) : Result<void>(); },
                     std::chrono::seconds(5)));
  EXPECT_EQ(readFile(to).value_or(""), "new");
  EXPECT_FALSE(exists(from));

  auto missing = stat(joinPath(tmp.path(), "absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::NotFound)) << missing.error().text();
  EXPECT_FALSE(renameReplace(joinPath(tmp.path(), "absent"), to).has_value());
  auto removed = removeFile(joinPath(tmp.path(), "absent"));
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(Errc::NotFound));
  auto exclusive = File::open(to, File::Mode::CreateNewPrivate);
  ASSERT_FALSE(exclusive);
  EXPECT_TRUE(exclusive.error().is(Errc::AlreadyExists)) << exclusive.error().text();
}

TEST(FilesWin, ReadOnlyFilesAreRemovedAsOnPosix) {
  TempDir tmp;
  const std::string file = joinPath(tmp.path(), "dir\\read-only");
  ASSERT_TRUE(makeDirs(dirName(file)));
  ASSERT_TRUE(writeFileAtomic(file, "x", ".tmp"));
  ASSERT_TRUE(::SetFileAttributesW(std::wstring(file.begin(), file.end()).c_str(),
                                   FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(removeFile(file));
  ASSERT_TRUE(writeFileAtomic(file, "x", ".tmp"));
  ASSERT_TRUE(::SetFileAttributesW(std::wstring(file.begin(), file.end()).c_str(),
                                   FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(removeTree(dirName(file)));
  EXPECT_FALSE(exists(dirName(file)));
}

// A link inside a tree is removed as itself: what it points to stays untouched.
TEST(FilesWin, ALinkedFolderIsNeverFollowed) {
  TempDir tmp;
  const std::string outside = joinPath(tmp.path(), "outside");
  ASSERT_TRUE(makeDirs(outside));
  ASSERT_TRUE(writeFileAtomic(joinPath(outside, "keep"), "precious", ".tmp"));
  const std::string tree = joinPath(tmp.path(), "tree");
  ASSERT_TRUE(makeDirs(tree));
  const std::string link = joinPath(tree, "link");
  if (!makeFolderLink(link, outside))
    GTEST_SKIP() << kNoLinks;
  auto info = stat(link, Follow::NoLinks);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->kind, FileKind::Symlink);
  EXPECT_EQ(stat(link, Follow::Links).value_or(FileInfo{}).kind, FileKind::Directory);
  ASSERT_TRUE(removeTree(tree));
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(readFile(joinPath(outside, "keep")).value_or(""), "precious");
}

// Below a root nothing goes through a link: a query and a creation stop at one with
// Errc::Link, and an emptied-folder removal leaves a link and its target alone.
TEST(FilesWin, BelowARootNoLinkIsFollowedOrRemoved) {
  TempDir tmp;
  const std::string root = joinPath(tmp.path(), "root");
  ASSERT_TRUE(makeDirs(joinPath(root, "real")));
  ASSERT_TRUE(writeFileAtomic(joinPath(root, "real\\file"), "inside", ".tmp"));

  EXPECT_EQ(statBelow(root, "real/file")->kind, FileKind::File);
  EXPECT_EQ(statBelow(root, "real")->kind, FileKind::Directory);
  // As Win32 names it: a last name without its trailing periods and blanks.
  EXPECT_EQ(statBelow(root, "real/file. ")->kind, FileKind::File);
  EXPECT_TRUE(statBelow(root, "real/missing/file").error().is(Errc::NotFound));
  EXPECT_TRUE(statBelow(root, "real/file/x").error().is(Errc::NotADirectory));
  EXPECT_FALSE(statBelow(root, "real/../real/file"));
  EXPECT_FALSE(makeDirsBelow(root, "real\\..\\..\\escaped"));
  EXPECT_FALSE(exists(joinPath(tmp.path(), "escaped")));

  ASSERT_TRUE(makeDirsBelow(root, "real/a/b"));
  EXPECT_EQ(stat(joinPath(root, "real\\a\\b"))->kind, FileKind::Directory);
  EXPECT_TRUE(makeDirsBelow(root, "real/a/b"));
  EXPECT_FALSE(makeDirsBelow(root, "real/file/x"));
  EXPECT_FALSE(removeEmptyFolder(joinPath(root, "real")));        // not empty
  EXPECT_FALSE(removeEmptyFolder(joinPath(root, "real\\file")));  // not a folder
  EXPECT_TRUE(removeEmptyFolder(joinPath(root, "real\\missing")).error().is(Errc::NotFound));
  ASSERT_TRUE(removeEmptyFolder(joinPath(root, "real\\a\\b")));
  EXPECT_FALSE(exists(joinPath(root, "real\\a\\b")));

  const std::string outside = joinPath(tmp.path(), "outside");
  ASSERT_TRUE(makeDirs(joinPath(outside, "sub")));
  const std::string link = joinPath(root, "link");
  if (!makeFolderLink(link, outside))
    GTEST_SKIP() << kNoLinks;
  EXPECT_EQ(statBelow(root, "link")->kind, FileKind::Symlink);
  for (const char* through : {"link/sub", "link/sub/x"}) {
    auto info = statBelow(root, through);
    ASSERT_FALSE(info) << through;
    EXPECT_TRUE(info.error().is(Errc::Link)) << info.error().text();
  }
  EXPECT_EQ(statBelow(root, "link/sub").error().text(), "folder " + root + "\\link is a link");
  auto made = makeDirsBelow(root, "link/new");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(Errc::Link)) << made.error().text();
  EXPECT_FALSE(exists(joinPath(outside, "new")));
  ASSERT_TRUE(removeFile(joinPath(outside, "sub")));
  auto removed = removeEmptyFolder(link);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(Errc::Link)) << removed.error().text();
  EXPECT_TRUE(exists(link));
  EXPECT_TRUE(exists(outside));
}

TEST(FilesWin, TempFoldersAndFlushes) {
  auto dir = makeTempDir("", "sorn-files-win-");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(baseName(*dir).rfind("sorn-files-win-", 0), 0u);
  const std::string file = joinPath(*dir, "data");
  ASSERT_TRUE(writeFileAtomic(file, "abc", ".tmp"));
  EXPECT_TRUE(syncFile(file));
  EXPECT_TRUE(syncDirectory(*dir));
  EXPECT_TRUE(syncFileSystem(file));
  EXPECT_TRUE(markExecutable(file));
  EXPECT_FALSE(markExecutable(joinPath(*dir, "absent")));
  EXPECT_TRUE(removeTree(*dir));
}

}  // namespace
}  // namespace sorn::platform
