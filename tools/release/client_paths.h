#pragma once
// Rules for the paths of a client folder that the manifest itself does not have: a release is
// installed on Windows beside the launcher, wherever it was published.

#include <string_view>

#include "base/error.h"

namespace sorn::releasetool {

// Refuses a "/"-separated relative path that names the launcher's own files, or that has an
// element Windows cannot create; the error names the path.
Result<void> checkClientPath(std::string_view path);

}  // namespace sorn::releasetool
