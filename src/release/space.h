#pragma once
// Disk space an install needs, and the check against what the volume has.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "release/manifest.h"

namespace sorn::release {

Result<uint64_t> launcherInstallSpace(const std::vector<launcherFile>& files);
// Bytes of a file's payload already on disk from an earlier attempt.
using KeptPayloadBytes = std::function<int64_t(const launcherFile&)>;
// The same for files part of whose payloads are on disk already: only the rest is counted.
Result<uint64_t> launcherInstallSpace(const std::vector<launcherFile>& files,
                                      const KeptPayloadBytes& kept);
// The verdict for `needed` bytes on a volume with `available` bytes free for this user.
Result<void> compareLauncherInstallSpace(uint64_t needed, uint64_t available);
Result<void> checkLauncherInstallSpace(const std::string& folder,
                                       const std::vector<launcherFile>& files,
                                       const KeptPayloadBytes& kept = {});

}  // namespace sorn::release
