#pragma once
// Disk space an install needs, and the check against what the volume has.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "release/manifest.h"

namespace sorn::release {

Result<uint64_t> launcherInstallSpace(const std::vector<launcherFile>& files);
// The verdict for `needed` bytes on a volume with `available` bytes free for this user.
Result<void> compareLauncherInstallSpace(uint64_t needed, uint64_t available);
Result<void> checkLauncherInstallSpace(const std::string& folder,
                                       const std::vector<launcherFile>& files);

}  // namespace sorn::release
