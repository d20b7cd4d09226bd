#pragma once
// The wait of FileLock, for file_sharing_posix.cpp and file_sharing_win.cpp only.

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace sorn::platform {

enum class LockTry { Taken, HeldElsewhere };

// Calls `tryLock` every 20 ms until it takes the lock or fails; still held elsewhere once
// `timeout` has passed: "lock <path>: another process holds it", for which fileBusy() is true.
Result<void> pollForLock(const std::string& path, std::chrono::milliseconds timeout,
                         const std::function<Result<LockTry>()>& tryLock);

}  // namespace sorn::platform
