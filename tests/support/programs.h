#pragma once
// Other processes for tests, spelled for this platform: POSIX uses /bin/sleep and flock(1),
// Windows the test child (tests/support/programs/child_win.cpp).

#include <string>

#include "platform/process.h"

namespace sorn::testing {

// Sleeps 30 seconds.
platform::SpawnOptions sleeperProgram();
// Takes the lock that platform::FileLock::acquire(path) takes and sleeps until killed.
platform::SpawnOptions lockHolderProgram(const std::string& path);
// Takes the lock that platform::FileLock::acquireFolder(folder) takes and sleeps until killed.
platform::SpawnOptions folderLockHolderProgram(const std::string& folder);

}  // namespace sorn::testing
