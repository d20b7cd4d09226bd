// The lock file and busy errors on POSIX: flock(2), released by the kernel with the last
// descriptor of the open file, so also when the process is killed.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_sharing.h"
#include "platform/lock_poll.h"

namespace sorn::platform {

Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds timeout) {
  int fd;
  do {
    // O_CLOEXEC: a started program must not keep the lock after this process ends.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail(Error::fromErrno(errno, "open", path));
  return lockOpened(fd, path, timeout);
}

Result<FileLock> FileLock::acquireFolder(const std::string& folder,
                                         std::chrono::milliseconds timeout) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail(Error::fromErrno(errno, "open", folder));
  return lockOpened(fd, folder, timeout);
}

Result<FileLock> FileLock::lockOpened(std::intptr_t handle, const std::string& path,
                                      std::chrono::milliseconds timeout) {
  FileLock lock(handle);
  SORN_TRY(pollForLock(path, timeout, [fd = int(handle), &path]() -> Result<LockTry> {
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0)
      return LockTry::Taken;
    if (errno != EWOULDBLOCK)
      return fail(Error::fromErrno(errno, "lock", path));
    return LockTry::HeldElsewhere;
  }));
  return lock;
}

void FileLock::release() {
  // Closing the only descriptor of the open file lets go of the lock.
  if (handle_ >= 0)
    ::close(int(std::exchange(handle_, -1)));
}

bool fileBusy(const Error& error) {
  const int err = error.findErrno();
  return err == EBUSY || err == ETXTBSY || err == EWOULDBLOCK;
}

}  // namespace sorn::platform
