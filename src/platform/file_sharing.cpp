// The lock's wait and ownership, and the bounded retry for files that another process holds
// for the moment; the platform's own parts are in file_sharing_posix.cpp and
// file_sharing_win.cpp.

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/file_sharing.h"
#include "platform/lock_poll.h"

namespace sorn::platform {

Result<void> pollForLock(const std::string& path, std::chrono::milliseconds timeout,
                         const std::function<Result<LockTry>()>& tryLock) {
  constexpr auto kLockPoll = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    SORN_ASSIGN(const LockTry tried, tryLock());
    if (tried == LockTry::Taken)
      return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(Error("lock " + path + ": another process holds it", Errc::System, EWOULDBLOCK));
    std::this_thread::sleep_for(kLockPoll);
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

Result<void> retryWhileBusy(const std::function<Result<void>()>& operation,
                            std::chrono::milliseconds patience) {
  constexpr auto kPause = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    Result<void> result = operation();
    if (result || !fileBusy(result.error()) || std::chrono::steady_clock::now() >= deadline)
      return result;
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace sorn::platform
