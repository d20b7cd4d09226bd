#include "support/programs.h"

namespace sorn::testing {

platform::SpawnOptions sleeperProgram() {
  return {.program = SORN_TEST_CHILD, .args = {"sleep", "30000"}};
}

platform::SpawnOptions lockHolderProgram(const std::string& path) {
  return {.program = SORN_TEST_CHILD, .args = {"lock", path}};
}

platform::SpawnOptions folderLockHolderProgram(const std::string& folder) {
  return {.program = SORN_TEST_CHILD, .args = {"lock-folder", folder}};
}

}  // namespace sorn::testing
