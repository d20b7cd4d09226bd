// The lock file and busy errors on Win32: LockFileEx on the first byte of a handle that is not
// inherited, released by the system with the handle, so also when the process is killed. A
// folder's lock is a named mutex, which the system gives up (abandons) with its process too.

#include <windows.h>

#include <sddl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/file_sharing.h"
#include "platform/lock_poll.h"
#include "platform/win32.h"

namespace sorn::platform {

namespace {

// The folder locks this process holds: the name of each one's mutex by its handle's value. A
// named mutex is shared by every handle of a process and taken again at once by the thread that
// owns it, so a second lock within the process is refused by this table instead.
struct HeldFolders {
  std::mutex mu;
  std::map<std::intptr_t, std::wstring> names;
  bool holds(const std::wstring& name) const {
    for (const auto& held : names)
      if (held.second == name)
        return true;
    return false;
  }
};

HeldFolders& heldFolders() {
  static HeldFolders held;
  return held;
}

// Every user may wait for and give up the mutex (SYNCHRONIZE | MUTEX_MODIFY_STATE), so that
// two users' launchers of one folder exclude each other.
constexpr wchar_t kEveryoneMayLock[] = L"D:(A;;0x00100001;;;WD)";

// The name of the mutex of `folder` (a long path): the same for every spelling of the path
// that differs only in case.
std::wstring folderMutexName(const std::wstring& folder) {
  const std::string digest = crypto::sha256Hex(foldCase(win32::narrow(folder)));
  return L"Global\\SornMMO-folder-" + std::wstring(digest.begin(), digest.end());
}

// The mutex `name`, created or opened with only the rights every user has.
Result<win32::Handle> folderMutex(const std::wstring& name, const std::string& shown) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kEveryoneMayLock, SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return fail(win32::systemError("ConvertStringSecurityDescriptorToSecurityDescriptor"));
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  win32::Handle mutex(
      ::CreateMutexExW(&security, name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE));
  const DWORD err = ::GetLastError();
  ::LocalFree(descriptor);
  if (!mutex)
    return fail(win32::systemError("lock", shown, err));
  return mutex;
}

}  // namespace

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

Result<FileLock> FileLock::acquireFolder(const std::string& folder,
                                         std::chrono::milliseconds timeout) {
  SORN_ASSIGN(const std::wstring wide, win32::longPath(folder));
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return fail(win32::systemError("open", folder));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(win32::systemError("open", folder, ERROR_DIRECTORY));
  const std::wstring name = folderMutexName(wide);
  SORN_ASSIGN(win32::Handle mutex, folderMutex(name, folder));
  const HANDLE h = mutex.get();
  FileLock lock(reinterpret_cast<std::intptr_t>(mutex.release()));
  HeldFolders& held = heldFolders();
  SORN_TRY(pollForLock(folder, timeout, [&]() -> Result<LockTry> {
    const std::lock_guard guard(held.mu);
    if (held.holds(name))
      return LockTry::HeldElsewhere;
    switch (::WaitForSingleObject(h, 0)) {
      case WAIT_OBJECT_0:
      case WAIT_ABANDONED:  // its owner ended without giving it up
        held.names.emplace(lock.handle_, name);
        return LockTry::Taken;
      case WAIT_TIMEOUT:
        return LockTry::HeldElsewhere;
      default:
        return fail(win32::systemError("lock", folder));
    }
  }));
  return lock;
}

void FileLock::release() {
  if (handle_ == -1)
    return;
  const auto handle = std::exchange(handle_, -1);
  {
    // A folder's mutex is given up by its owner; closing a file's handle lets go of its lock.
    HeldFolders& held = heldFolders();
    const std::lock_guard guard(held.mu);
    if (held.names.erase(handle) != 0)
      ::ReleaseMutex(reinterpret_cast<HANDLE>(handle));
  }
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

bool fileBusy(const Error& error) {
  // win32::systemError gives sharing and lock violations EBUSY and ERROR_ACCESS_DENIED
  // (a program file still mapped) EACCES.
  const int err = error.findErrno();
  return err == EBUSY || err == EACCES || err == EWOULDBLOCK;
}

}  // namespace sorn::platform
