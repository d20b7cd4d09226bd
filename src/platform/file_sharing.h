#pragma once
// Files that other processes hold: a lock file that makes one process at a time the owner of
// some work, and the errors that only mean "another process holds this file for the moment"
// (Windows keeps a program's file locked briefly after its process has ended, and scanners
// open new files), with a bounded retry for them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace sorn::platform {

// An exclusive lock on one file, held from acquire() until the object is destroyed or the
// process ends in any way (the operating system lets go of it then, also after a kill). The
// lock is never handed to child processes. Two FileLocks on one path exclude each other also
// within one process. The file itself is left in place: removing a lock file while others
// wait on it would let two owners in.
//
// POSIX: open(O_CREAT | O_CLOEXEC) and flock(LOCK_EX | LOCK_NB), tried again every 20 ms.
// Windows: CreateFileW (OPEN_ALWAYS, FILE_SHARE_READ | FILE_SHARE_WRITE, a handle that is not
// inheritable) and LockFileEx (LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY) on the
// first byte, tried again the same way.
class FileLock {
 public:
  // Creates `path` when missing (its folder must exist) and takes the lock, waiting up to
  // `timeout` (zero: one try) while someone else holds it. Held elsewhere after the wait:
  // "lock <path>: another process holds it", for which fileBusy() is true.
  static Result<FileLock> acquire(const std::string& path, std::chrono::milliseconds timeout);
  // The same lock on a folder itself, which must exist; nothing is created in it. POSIX: the
  // folder opened read-only (O_DIRECTORY), so a user who may only read it can take the lock
  // too. Windows, where a folder handle takes no byte-range lock: a named mutex in the Global
  // namespace named by a digest of the folder's full path in simple case folding, with a
  // security descriptor that lets every user open it; an abandoned mutex counts as free, and a
  // second lock of the folder within this process is refused like any other holder's. A mutex
  // belongs to the thread that took it, so there the thread that took a folder's lock lets go
  // of it; dropped on another thread it stays held until the taking thread ends.
  static Result<FileLock> acquireFolder(const std::string& folder,
                                        std::chrono::milliseconds timeout);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();  // lets go of the lock
  bool held() const { return handle_ >= 0; }

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  // Takes the lock of the open `handle`, which the lock owns from then on, as acquire() says.
  static Result<FileLock> lockOpened(std::intptr_t handle, const std::string& path,
                                     std::chrono::milliseconds timeout);
  void release();
  std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE's value on Windows
};

// True when `error` (or one of its causes) is a file operation that failed only because
// another process holds the file for the moment, so that the same call may pass a little
// later. Windows: ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION and ERROR_ACCESS_DENIED (what
// MoveFileExW gives for a program file that is still mapped), and a FileLock held elsewhere.
// POSIX, where a rename never waits for readers: EBUSY and ETXTBSY, which a test can also use
// to stand for a busy file, and a FileLock held elsewhere.
bool fileBusy(const Error& error);

// Runs `operation` and, while it fails with a busy error (fileBusy), runs it again every
// 100 ms until `patience` has passed since the first try; the last result is given. Any
// other error ends it at once.
Result<void> retryWhileBusy(const std::function<Result<void>()>& operation,
                            std::chrono::milliseconds patience);

}  // namespace sorn::platform
