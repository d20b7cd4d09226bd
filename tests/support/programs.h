#pragma once
// Other processes for tests, spelled for this platform: POSIX uses /bin/sleep, flock(1), sh and
// env, Windows the test child (tests/support/programs/child_win.cpp).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"

namespace sorn::testing {

// Sleeps 30 seconds.
platform::SpawnOptions sleeperProgram();
// Ends at once with exit code 0.
platform::SpawnOptions quickExitProgram();
// Takes the lock that platform::FileLock::acquire(path) takes and sleeps until killed.
platform::SpawnOptions lockHolderProgram(const std::string& path);
// Takes the lock that platform::FileLock::acquireFolder(folder) takes and sleeps until killed.
platform::SpawnOptions folderLockHolderProgram(const std::string& folder);

// The processes started for one test through start() and everything they start in turn, while
// they run. POSIX: the processes whose program file lies below `folder`. Windows: a job object,
// which a process belongs to from its creation on; a folder scan would miss a process that is
// just starting, which Wine lists in no snapshot until its first thread runs.
class ProcessFamily {
 public:
  explicit ProcessFamily(const std::string& folder);
  ~ProcessFamily();
  ProcessFamily(const ProcessFamily&) = delete;
  ProcessFamily& operator=(const ProcessFamily&) = delete;

  // `program` with `words`, started in `workDir` as a member, with `variables` ("NAME=value")
  // added to its environment and its standard error appended to `stderrFile` (empty:
  // discarded). Waiting for what is started gives the program's exit code; on Windows a
  // helper process in between sets all this up, so the process started is not the program's.
  platform::SpawnOptions start(const std::vector<std::string>& variables,
                               const std::string& stderrFile, const std::string& program,
                               const std::vector<std::string>& words,
                               const std::string& workDir) const;
  // True while a member runs.
  bool running() const;
  // Ends every member.
  void killAll() const;

 private:
  std::string folder_;
  std::string jobName_;    // Windows
  std::intptr_t job_ = 0;  // Windows: the job object's handle
};

// True when `path` may be started as a program: execute permission on POSIX; on Windows, where
// the name decides, that the file exists.
bool startable(const std::string& path);

// The exit code of a process ended by killThisProcess(), as platform::Process reports it.
inline constexpr int kKilledExitCode = 128 + 9;
// Ends this process at once, as a kill from outside would: SIGKILL on POSIX, TerminateProcess
// on Windows; no destructor, handler or buffer flush runs.
[[noreturn]] void killThisProcess();

}  // namespace sorn::testing
