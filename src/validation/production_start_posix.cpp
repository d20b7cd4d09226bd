#include <sys/stat.h>

#include <cerrno>

#include "validation/production_start.h"

namespace sorn::validation {

Result<ExtensionlessGameFixture> extensionlessGameFixture() {
  return ExtensionlessGameFixture{.program = "/bin/sh", .args = {"-c", "exit 0"}};
}

Result<void> allowExtensionlessGameToRun(const std::string& path) {
  // A plain copy carries no execute permission.
  if (::chmod(path.c_str(), 0755) != 0)
    return fail(Error::fromErrno(errno, "chmod", path));
  return {};
}

}  // namespace sorn::validation
