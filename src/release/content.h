#pragma once
// Fetching one content-addressed payload into place, decoding, and file digests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "release/manifest.h"

namespace sorn::release {

// A payload transfer that receives no byte for this long has stalled (the client's
// stallTimeout); a slow transfer that keeps moving has no limit.
inline constexpr std::chrono::seconds kPayloadStallTimeout{30};

// How one payload transfer rides out a flaky network: a broken connection, a stall, a
// time-out, or HTTP 408, 429 or 5xx is tried again after a pause, once per pause.
struct TransferRetries {
  std::vector<std::chrono::milliseconds> pauses{std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(4)};
  // A Retry-After of the server replaces the pause, up to this long.
  std::chrono::milliseconds maxRetryAfter{std::chrono::seconds(30)};
  // Waits out a pause, failing with the context's error as soon as it ends. Empty: waits on
  // the context. Tests record the pauses instead of sleeping them.
  std::function<Result<void>(const ContextPtr&, std::chrono::milliseconds)> wait;
};

// What one call of receiveLauncherPayload took from where.
struct PayloadReceipt {
  int64_t reused = 0;       // bytes already in the payload file that the payload kept
  int64_t transferred = 0;  // body bytes received from the server
};

// Fetches the payload of `file` into `payloadPath` and checks its size and SHA-256. Bytes
// already in that file (what an earlier attempt received) count as the start of the payload:
// they are hashed first and only the rest is asked for (Range); a server that sends the whole
// payload instead replaces them. Transient failures are retried per `retries`; a retry asks for
// the rest when the server allows ranges, and accepts it only as 206 with the matching
// Content-Range. A body put together from more than one piece that fails its check is fetched
// once more whole. After a failed check the file is removed; after any other failure, or a
// cancellation, it keeps what arrived. Safe on several threads with one client, each with its
// own file.
Result<PayloadReceipt> receiveLauncherPayload(const ContextPtr& ctx, net::HttpClient& client,
                                              const std::string& endpoint,
                                              const std::string& payloadPath,
                                              const launcherFile& file,
                                              const TransferRetries& retries = {});

// Downloads, verifies and (for zstd) decodes `file` to `destination`, which changes only by
// the final rename. Safe to run on several threads with one shared client.
Result<void> downloadLauncherFile(const ContextPtr& ctx, net::HttpClient& client,
                                  const std::string& endpoint, const std::string& destination,
                                  const launcherFile& file, const TransferRetries& retries = {});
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
