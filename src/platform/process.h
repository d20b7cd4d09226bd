#pragma once
// Processes: spawning, waiting, and finding programs running from a folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sorn::platform {

struct SpawnOptions {
  std::string program;                // path of the executable
  std::vector<std::string> args;      // without the program itself
  std::string workDir;                // empty: the current folder
  bool hideWindow = false;            // no-op on POSIX
  uint32_t windowsCreationFlags = 0;  // CreateProcess flags; ignored on POSIX
};

// How a child ended.
struct ExitStatus {
  uint32_t code = 0;  // the exit code; 128 + the signal when a signal ended it
  int signal = 0;     // the signal that ended it (POSIX), 0 when it exited
};

// A started child with the inherited environment and standard handles on /dev/null.
// Destroying it neither kills nor waits for the child (it is reaped by wait()).
class Process {
 public:
  Process() = default;
  explicit Process(int pid) : pid_(pid) {}
  int pid() const { return pid_; }
  // Blocks until the child exits; its exit code (128 + signal when killed).
  Result<int> wait();
  // The same, telling an exit from the end by a signal.
  Result<ExitStatus> waitStatus();
  // The exit code when it has exited, nullopt while it runs.
  Result<std::optional<int>> tryWait();
  // Ends the child at once (TerminateProcess on Windows); it must still be waited for.
  Result<void> kill();

 private:
  int pid_ = -1;
};

Result<Process> spawn(const SpawnOptions& options);

// A signal's description in lower case, the same in every locale ("killed", "segmentation
// fault"); "signal N" for a number without one.
std::string signalDescription(int signal);

uint32_t currentProcessId();
// True while a process with this identifier exists and has not ended (one that has exited
// but is not yet reaped counts as ended).
bool processAlive(uint32_t pid);
// The path this process was started from (links not resolved); absolute.
Result<std::string> executablePath();

// True when a process whose executable's file name is in `names` (Unicode lower-case
// comparison) runs from exactly `directory`, or when such a process cannot be examined.
bool processRunningInDirectory(const std::string& directory, const std::vector<std::string>& names);
// This process's words after the program path, as UTF-8: argv itself on POSIX; on Windows,
// whose argv is in the ANSI code page, the UTF-16 command line split by CommandLineToArgvW.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Full path of a process's executable.
Result<std::string> processImagePath(uint32_t pid);
// The platform's rule for "the same path": on POSIX exact after cleaning and making absolute.
bool samePath(const std::string& a, const std::string& b);
// Windows rule, kept as a pure function for the Windows implementation: cleaned, absolute
// (against `cwd` for relative paths, Windows separators), compared with simple case folding.
bool sameWindowsPath(const std::string& a, const std::string& b, const std::string& cwd = "C:\\");

// One argument as the Windows command-line parser reads it back: "" for an empty argument, a
// backslash before each double quote (the backslashes right before it doubled), and double
// quotes around an argument with a blank or a tab (the backslashes at its end doubled).
std::string quoteWindowsArgument(std::string_view arg);
// The arguments quoted and joined with one blank, for CreateProcess.
std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace sorn::platform
