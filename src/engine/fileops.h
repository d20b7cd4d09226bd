#pragma once
// Every file operation of the metadata writes, the commit and the recovery goes through here,
// so that a test can make any one of them fail, or end the process right before it, or record
// them all to work out what a power cut could leave, and then check that the installation on
// disk is still whole. Reads of file contents pass through too, so a test or benchmark can
// count them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"
#include "release/content.h"

namespace sorn::engine {

enum class FileOp {
  Read,            // opening a file to read its bytes (records, hashing); not mutating
  WriteFile,       // creating or truncating a file, writing it whole and flushing it
  CopyFile,        // copying a file's bytes to another file
  Rename,          // moving a file within the volume, replacing the destination
  Remove,          // deleting one file or one empty folder
  MakeDirs,        // creating a folder with its missing ancestors
  SyncDirectory,   // making the renames and removals inside a folder durable
  SyncFileSystem,  // making every earlier write on the root's file system durable
};

inline bool isMutating(FileOp op) {
  return op != FileOp::Read;
}

// Called before each operation with the path it touches (the source of a rename or copy).
// An error makes the operation fail with it, the operation itself not being performed.
// The hook may also end the process (_exit); nothing of the operation then happens.
using FileOpHook = std::function<Result<void>(FileOp op, const std::string& path)>;

// Installs `hook` for the whole process until the guard is destroyed, which puts back the
// previous one. Only for tests and benchmarks, and only while no engine work is running: the
// hook itself is not guarded and is called on whichever thread performs the operation.
class ScopedFileOpHook {
 public:
  explicit ScopedFileOpHook(FileOpHook hook);
  ~ScopedFileOpHook();
  ScopedFileOpHook(const ScopedFileOpHook&) = delete;
  ScopedFileOpHook& operator=(const ScopedFileOpHook&) = delete;

 private:
  FileOpHook previous_;
};

// A mutating operation that succeeded, with what it takes to replay it.
struct FileOpDone {
  FileOp op;
  const std::string& path;    // the file or folder; the source of a rename or copy
  const std::string& target;  // the destination of a rename or copy, else empty
  std::string_view bytes;     // what a WriteFile wrote
};
using FileOpObserver = std::function<void(const FileOpDone& done)>;

// Installs `observer` like ScopedFileOpHook: called after each mutating operation that
// succeeded, on the thread that performed it.
class ScopedFileOpObserver {
 public:
  explicit ScopedFileOpObserver(FileOpObserver observer);
  ~ScopedFileOpObserver();
  ScopedFileOpObserver(const ScopedFileOpObserver&) = delete;
  ScopedFileOpObserver& operator=(const ScopedFileOpObserver&) = delete;

 private:
  FileOpObserver previous_;
};

// The operations themselves. Errors are the platform's own, unwrapped.
namespace fileops {

// The whole file, read once into one buffer of its size, with at least `padding` bytes of
// capacity past the end (for a parser that reads past the end).
Result<std::string> readWhole(const std::string& path, size_t padding = 0);
// At most `maxBytes`, the same way; a longer file is Errc::TooLarge, found by reading no more
// than one byte past the bound.
Result<std::string> readWholeAtMost(const std::string& path, size_t maxBytes);
Result<release::FileHash> hash(const std::string& path);
// Creates or truncates `path` (or, with CreateNew, makes a new file and follows no link),
// writes all bytes, flushes them to disk and closes the file. A failure after the file was
// made removes it.
Result<void> writeWhole(const std::string& path, std::string_view bytes,
                        platform::File::Mode mode = platform::File::Mode::CreateTruncate);
// Copies the bytes of `from` to `to` (created or truncated); the copy is not flushed.
Result<void> copy(const std::string& from, const std::string& to);
// Replaces `to` atomically (MoveFileEx with MOVEFILE_REPLACE_EXISTING on Windows).
Result<void> rename(const std::string& from, const std::string& to);
// One file or one empty folder; a missing path is Errc::NotFound.
Result<void> remove(const std::string& path);
// A folder with everything in it, one Remove per entry, deepest first; missing is success.
// Links are removed, never followed.
Result<void> removeTree(const std::string& path);
Result<void> makeDirs(const std::string& path);
// Below a root, never through a link (platform::makeDirsBelow); one MakeDirs of the joined path.
Result<void> makeDirsBelow(const std::string& root, std::string_view relative);
// One empty folder, never a link (platform::removeEmptyFolder); a Remove.
Result<void> removeEmptyFolder(const std::string& path);
Result<void> syncDirectory(const std::string& dir);
// Everything written so far on the file system that holds `path` (platform::syncFileSystem).
Result<void> syncFileSystem(const std::string& path);

}  // namespace fileops
}  // namespace sorn::engine
