// How much room an install needs, and the check against what the volume offers this user.

#include "release/space.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "platform/files.h"

namespace sorn::release {

namespace {

constexpr uint64_t kReserve = 16 * 1024 * 1024;
constexpr size_t kConcurrentDownloads = 4;

Result<void> add(uint64_t& total, int64_t size) {
  if (static_cast<uint64_t>(size) > std::numeric_limits<uint64_t>::max() - total)
    return fail("install size overflow");
  total += static_cast<uint64_t>(size);
  return {};
}

}  // namespace

Result<uint64_t> launcherInstallSpace(const std::vector<launcherFile>& files) {
  return launcherInstallSpace(files, {});
}

Result<uint64_t> launcherInstallSpace(const std::vector<launcherFile>& files,
                                      const KeptPayloadBytes& kept) {
  uint64_t total = kReserve;
  std::vector<int64_t> payloads;
  for (const launcherFile& f : files) {
    if (f.Size < 0 || f.Download.Size < 0)
      return fail("invalid install size");
    const int64_t there = kept ? std::clamp<int64_t>(kept(f), 0, f.Download.Size) : 0;
    // While a compressed file is fetched, its payload and its decoded file coexist; a raw
    // payload becomes the file.
    if (f.Download.Encoding == "zstd") {
      SORN_TRY(add(total, f.Size));
      payloads.push_back(f.Download.Size - there);
    } else {
      SORN_TRY(add(total, f.Size - std::min(there, f.Size)));
    }
  }
  size_t largest = std::min(payloads.size(), kConcurrentDownloads);
  std::partial_sort(payloads.begin(), payloads.begin() + static_cast<ptrdiff_t>(largest),
                    payloads.end(), std::greater<>());
  for (size_t i = 0; i < largest; ++i)
    SORN_TRY(add(total, payloads[i]));
  return total;
}

Result<void> compareLauncherInstallSpace(uint64_t needed, uint64_t available) {
  if (available >= needed)
    return {};
  constexpr double kMiB = 1024.0 * 1024.0;
  return fail(fmt::format("磁碟空間不足：需要至少 {:.1f} MiB，目前可用 {:.1f} MiB",
                          static_cast<double>(needed) / kMiB,
                          static_cast<double>(available) / kMiB));
}

Result<void> checkLauncherInstallSpace(const std::string& folder,
                                       const std::vector<launcherFile>& files,
                                       const KeptPayloadBytes& kept) {
  SORN_ASSIGN(uint64_t needed, launcherInstallSpace(files, kept));
  // The system call takes a NUL-terminated path; one with a NUL inside cannot be asked about.
  if (folder.find('\0') != std::string::npos)
    return fail("invalid argument");
  Result<uint64_t> available = platform::availableBytes(folder);
  if (!available)
    return fail(Error::wrap("check installation disk space", std::move(available).error()));
  return compareLauncherInstallSpace(needed, *available);
}

}  // namespace sorn::release
