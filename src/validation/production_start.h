#pragma once
// The platform's part of the production-start scenario: which system program plays the
// extensionless "game", and what makes it exit at once with status 0.

#include <string>
#include <vector>

#include "base/error.h"

namespace sorn::validation {

struct ExtensionlessGameFixture {
  std::string program;            // copied to "game"
  std::vector<std::string> args;  // make it exit 0 at once
};

// Windows: "cmd.exe" in the System32 folder of "SystemRoot" ("SystemRoot is not set" when
// missing). POSIX: the system shell.
Result<ExtensionlessGameFixture> extensionlessGameFixture();
// Whatever a copied program needs before it can be started (POSIX: the execute permission).
Result<void> allowExtensionlessGameToRun(const std::string& path);

}  // namespace sorn::validation
