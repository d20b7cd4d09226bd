#pragma once
// Fetching one content-addressed payload into place, decoding, and file digests.

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "release/manifest.h"

namespace sorn::release {

// Downloads, verifies and (for zstd) decodes `file` to `destination`, which changes only by
// the final rename. Safe to run on several threads with one shared client.
Result<void> downloadLauncherFile(const ContextPtr& ctx, net::HttpClient& client,
                                  const std::string& endpoint, const std::string& destination,
                                  const launcherFile& file);
Result<void> decodeLauncherContent(const ContextPtr& ctx, const std::string& payloadPath,
                                   const std::string& outputPath, const launcherFile& file);

struct FileHash {
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};
Result<FileHash> hashFile(const std::string& path);

}  // namespace sorn::release
