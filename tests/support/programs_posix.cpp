#include "support/programs.h"

namespace sorn::testing {

platform::SpawnOptions sleeperProgram() {
  return {.program = "/bin/sleep", .args = {"30"}};
}

// flock(1) locks the shell's descriptor, which the sleep that replaces the shell keeps.
platform::SpawnOptions lockHolderProgram(const std::string& path) {
  return {.program = "/bin/sh", .args = {"-c", "exec 9>\"$0\" && flock 9 && exec sleep 30", path}};
}

platform::SpawnOptions folderLockHolderProgram(const std::string& folder) {
  return {.program = "/bin/sh",
          .args = {"-c", "exec 9<\"$0\" && flock 9 && exec sleep 30", folder}};
}

}  // namespace sorn::testing
