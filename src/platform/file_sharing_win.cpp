// The lock file and busy errors on Win32: LockFileEx on the first byte of a handle that is not
// inherited, released by the system with the handle, so also when the process is killed.

#include <cerrno>
#include <utility>

#include "platform/file_sharing.h"
#include "platform/lock_poll.h"
#include "platform/win32.h"

namespace sorn::platform {

Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds timeout) {
  SORN_ASSIGN(std::wstring wide, win32::longPath(path));
  // No security attributes: the handle is not inheritable, so no started program keeps the lock.
  HANDLE h =
      ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail(win32::systemError("open", path));
  return lockOpened(reinterpret_cast<std::intptr_t>(h), path, timeout);
}

Result<FileLock> FileLock::lockOpened(std::intptr_t handle, const std::string& path,
                                      std::chrono::milliseconds timeout) {
  FileLock lock(handle);
  SORN_TRY(pollForLock(
      path, timeout, [h = reinterpret_cast<HANDLE>(handle), &path]() -> Result<LockTry> {
        OVERLAPPED first{};
        if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first))
          return LockTry::Taken;
        const DWORD err = ::GetLastError();
        if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING)
          return fail(win32::systemError("lock", path, err));
        return LockTry::HeldElsewhere;
      }));
  return lock;
}

void FileLock::release() {
  // Closing the handle lets go of the lock.
  if (handle_ != -1)
    ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

bool fileBusy(const Error& error) {
  // win32::systemError gives sharing and lock violations EBUSY and ERROR_ACCESS_DENIED
  // (a program file still mapped) EACCES.
  const int err = error.findErrno();
  return err == EBUSY || err == EACCES || err == EWOULDBLOCK;
}

}  // namespace sorn::platform
