#pragma once
// File-system services. Paths are native texts; relative paths of manifests and records use
// "/" and become native only through nativeJoin() at the file-system call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sorn::platform {

enum class FileKind { File, Directory, Symlink, Other };
enum class Follow { Links, NoLinks };

struct FileInfo {
  FileKind kind = FileKind::Other;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// Missing paths give an error with Errc::NotFound.
Result<FileInfo> stat(const std::string& path, Follow follow = Follow::Links);
bool exists(const std::string& path);  // without following a final link

// Atomic replace of `to` (MoveFileEx with MOVEFILE_REPLACE_EXISTING on Windows).
Result<void> renameReplace(const std::string& from, const std::string& to);
// Flushes a file's data to disk (FlushFileBuffers on Windows).
Result<void> syncFile(const std::string& path);
// Lets a file be started as a program: on POSIX execute permission for whoever may read it;
// Windows starts any file and has nothing to change.
Result<void> makeExecutable(const std::string& path);
// Makes a rename or creation inside `dir` durable (no-op where the platform's move is
// write-through).
Result<void> syncDirectory(const std::string& dir);
// Lets a downloaded program be started: execute permission wherever read permission is
// (nothing to do on Windows, where the name decides).
Result<void> markExecutable(const std::string& path);
// Makes everything written so far on the file system that holds `path` durable: the data of
// every file and the entries created, renamed or removed in every folder. Linux: syncfs(2), one
// flush for a whole batch instead of one per file and folder. Windows has no volume flush
// without administrator rights; there written files are flushed when closed (FlushFileBuffers),
// moves are write-through (MOVEFILE_WRITE_THROUGH) and removals flush their folder, so this call
// is left with nothing to do.
Result<void> syncFileSystem(const std::string& path);
// Flushes the data of every file in `paths`, all on one file system, to disk together. Linux:
// fsync(2) of a single file, one syncfs(2) of the file system for more (one flush of the disk
// for the lot instead of one per file). Windows: FlushFileBuffers of each in turn.
Result<void> syncFiles(std::span<const std::string> paths);
// Removes a file or an empty folder; missing is Errc::NotFound.
Result<void> removeFile(const std::string& path);
// Removes a tree; missing is success.
Result<void> removeTree(const std::string& path);
// Creates a folder and missing parents; an existing folder is success.
Result<void> makeDirs(const std::string& path);

// What stat(nativeJoin(root, path), Follow::Links) says of each of `relative` ("/"-separated
// paths below `root`), into `infos[i]` for `relative[i]` (the spans are of one size); nullopt
// where that fails, for whatever reason. For many files in a few folders: each folder is
// looked up once for all of its files (on POSIX opened once, its files queried relative to it)
// rather than walked again for every file. Any thread.
void statEach(const std::string& root, std::span<const std::string_view> relative,
              std::span<std::optional<FileInfo>> infos);

// Below a root, never through a link. `relative` is "/"-separated; `root` itself may be
// reached through links. A folder on the way that is a link gives Errc::Link, on Windows also
// a junction or any other reparse point (FILE_ATTRIBUTE_REPARSE_POINT of the entry itself,
// queried without following it). On POSIX each folder is opened in turn relative to the one
// before (openat with O_NOFOLLOW), so a folder swapped for a link meanwhile is not followed
// either.
//
// `root`/`relative` described as it is, a last name that is a link as FileKind::Symlink. A
// missing folder on the way or a missing last name is Errc::NotFound.
Result<FileInfo> statBelow(const std::string& root, std::string_view relative);
// Creates the folder `root`/`relative` and its missing parents below `root`; an existing
// plain folder is success.
Result<void> makeDirsBelow(const std::string& root, std::string_view relative);
// Removes `path` when it is an empty folder, never a link to one: a link (a junction or
// directory link on Windows, where RemoveDirectoryW would remove the link itself) gives
// Errc::Link and stays. Missing is Errc::NotFound.
Result<void> removeEmptyFolder(const std::string& path);

// Creates `dir`/`prefix` + random suffix, owner-only, and gives its path.
Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix);
// Names in a folder, without "." and "..", in no particular order.
Result<std::vector<std::string>> listDir(const std::string& dir);

Result<std::string> readFile(const std::string& path);
// Writes the bytes to `path` + tmpSuffix, flushes, renames over `path`, syncs the folder.
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes,
                             std::string_view tmpSuffix);

// An open file, closed on destruction. Errors carry the platform's text.
class File {
 public:
  // Append: created when missing; what is there stays and every write goes to its end.
  // CreateNew makes a new file and fails with Errc::AlreadyExists when anything has the name,
  // a link included, which is never followed (O_CREAT|O_EXCL|O_NOFOLLOW; CREATE_NEW with
  // FILE_FLAG_OPEN_REPARSE_POINT on Windows). CreateNewPrivate does the same and makes the file
  // readable and writable by this user alone from the start (POSIX mode 0600; on Windows a DACL
  // of this user).
  enum class Mode { Read, CreateTruncate, Append, CreateNew, CreateNewPrivate };
  static Result<File> open(const std::string& path, Mode mode);
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  Result<size_t> read(std::span<uint8_t> buf);  // 0 at end
  Result<void> writeAll(std::span<const uint8_t> data);
  Result<void> sync();
  // Starts writing `length` bytes of the file's data from `offset` to disk without waiting for
  // them, so that a later flush finds little left to do. Only a hint: what readers see does not
  // change, and a failure is left to that flush to report. Linux: sync_file_range(2) with
  // SYNC_FILE_RANGE_WRITE. Windows has no such call for a file written through the cache and
  // does nothing; FlushFileBuffers there writes it all.
  void startWriteBack(int64_t offset, int64_t length);
  Result<void> close();  // idempotent
  int fd() const { return fd_; }

 private:
  explicit File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Paths.
std::string cleanPath(
    std::string_view path);  // lexical: ".", "..", repeated and trailing separators
std::string joinPath(std::string_view a, std::string_view b);  // joined and cleaned
// `base` joined with a "/"-separated relative path, each "/" made the native separator.
std::string nativeJoin(std::string_view base, std::string_view slashPath);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
Result<std::string> absolutePath(std::string_view path);  // cleaned, against the current folder
// The name Windows gives `relative` inside a folder, "/"-separated: "\\" and "/" both separate,
// "." and ".." are resolved (never above the folder), a folder's name loses one trailing period
// and the last name every trailing period and blank, as Win32 trims a path before any
// file-system call ("SornMMO./x" is "SornMMO/x", "a.exe. " is "a.exe"). Pure, the same on every
// platform; "" is the folder itself.
std::string windowsRelativePath(std::string_view relative);

// Free bytes of the volume available to this user (statvfs f_bavail * f_frsize).
Result<uint64_t> availableBytes(const std::string& path);

}  // namespace sorn::platform
