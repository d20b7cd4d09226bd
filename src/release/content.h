#pragma once
// Fetching one content-addressed payload into place, decoding, and file digests.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// Every transfer reads through this: once `ctx` has ended, a read gives no bytes and the
// context's error; before that it reads from `inner`. Owns neither; one thread at a time.
class launcherContentReader {
 public:
  using ReadFn = std::function<Result<size_t>(std::span<uint8_t>)>;  // 0 at the end
  launcherContentReader(ContextPtr ctx, ReadFn inner)
      : ctx_(std::move(ctx)), inner_(std::move(inner)) {}
  Result<size_t> read(std::span<uint8_t> buf);

 private:
  ContextPtr ctx_;
  ReadFn inner_;
};

// Decodes a payload only to measure it: the decoded size (reading at most `limit` + 1 bytes)
// and SHA-256, under the same decoder limits as decodeLauncherContent. Decoder errors come
// back unwrapped. Used to check published trees without writing the decoded files.
Result<FileHash> hashLauncherContent(const ContextPtr& ctx, const std::string& payloadPath,
                                     int64_t limit);

// The publishing side: a streaming Zstandard encoder. Defaults are how releases are made:
// the strongest level, a window of at most 8 MiB (what the launcher accepts) and a content
// checksum.
struct ContentEncoding {
  int level = 0;       // 0: the strongest level the library has
  int windowLog = 23;  // 8 MiB
  bool checksum = true;
  // Threads compressing one stream; 0 compresses on the calling thread. The output depends only
  // on whether this is 0, never on the number itself.
  int workers = 0;
};
// Compresses `inputPath` into `outputPath` (created or truncated) and gives the payload's size
// and digest. `onRead`, when given, hears of every chunk of input as it is consumed.
Result<FileHash> encodeLauncherContent(const std::string& inputPath, const std::string& outputPath,
                                       const ContentEncoding& encoding = {},
                                       const std::function<void(int64_t)>& onRead = {});
Result<std::string> encodeLauncherContentBytes(std::string_view data,
                                               const ContentEncoding& encoding = {});

}  // namespace sorn::release
