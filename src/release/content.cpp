// One payload from the server to its destination: received into a private folder, checked,
// decoded when compressed, checked again, and only then renamed into place.

#include "release/content.h"

#include <fmt/format.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to refuse large windows up front
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "net/url.h"
#include "platform/files.h"

namespace sorn::release {

namespace {

constexpr size_t kBufferSize = 1024 * 1024;
constexpr int kWindowLogMax = 23;  // 8 MiB
constexpr uint64_t kWindowMax = uint64_t{1} << kWindowLogMax;

using Buffer = std::unique_ptr<uint8_t[]>;

Buffer makeBuffer() {
  return Buffer(new uint8_t[kBufferSize]);
}

// Copies at most `limit` bytes from `read` into `write`, hashing them; gives the count.
template <class Read, class Write>
Result<int64_t> copyHashed(Read&& read, Write&& write, uint64_t limit, crypto::Sha256& hash) {
  Buffer buf = makeBuffer();
  uint64_t copied = 0;
  while (copied < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, limit - copied));
    SORN_ASSIGN(size_t n, read(std::span<uint8_t>(buf.get(), want)));
    if (n == 0)
      break;
    std::span<const uint8_t> chunk(buf.get(), n);
    hash.update(chunk);
    SORN_TRY(write(chunk));
    copied += n;
  }
  return static_cast<int64_t>(copied);
}

struct DStreamFree {
  void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};

Error zstdError(size_t code) {
  return Error(fmt::format("zstd: {}", ZSTD_getErrorName(code)));
}

// A Zstandard stream of one or more frames, decoded as it is read. One thread; the window is
// held to 8 MiB, so memory stays fixed whatever the file size.
class ZstdReader {
 public:
  static Result<ZstdReader> open(launcherContentReader source) {
    std::unique_ptr<ZSTD_DStream, DStreamFree> d(ZSTD_createDStream());
    if (!d)
      return fail("zstd: cannot create decoder");
    size_t r = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kWindowLogMax);
    if (ZSTD_isError(r))
      return fail(zstdError(r));
    return ZstdReader(std::move(d), std::move(source));
  }

  Result<size_t> read(std::span<uint8_t> out) {
    while (true) {
      if (in_.pos == in_.size && !eof_)
        SORN_TRY(refill());
      if (atFrameStart_)
        SORN_TRY(checkFrameHeader());
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      size_t before = in_.pos;
      size_t r = ZSTD_decompressStream(d_.get(), &ob, &in_);
      if (ZSTD_isError(r))
        return fail(zstdError(r));
      // A call that moved nothing at the end of input says nothing about the frame.
      if (in_.pos != before || ob.pos > 0)
        atFrameStart_ = r == 0;
      if (ob.pos > 0)
        return ob.pos;
      if (in_.pos == in_.size && eof_) {
        if (!atFrameStart_)
          return fail("zstd: unexpected end of compressed stream");
        return size_t{0};
      }
    }
  }

 private:
  ZstdReader(std::unique_ptr<ZSTD_DStream, DStreamFree> d, launcherContentReader source)
      : d_(std::move(d)), source_(std::move(source)), buf_(makeBuffer()) {
    in_ = {buf_.get(), 0, 0};
  }

  // Appends to the unread input, moving it to the front first.
  Result<void> refill() {
    size_t left = in_.size - in_.pos;
    if (left > 0 && in_.pos > 0)
      std::memmove(buf_.get(), buf_.get() + in_.pos, left);
    in_.pos = 0;
    in_.size = left;
    SORN_ASSIGN(size_t n, source_.read(std::span<uint8_t>(buf_.get() + left, kBufferSize - left)));
    if (n == 0)
      eof_ = true;
    in_.size += n;
    return {};
  }

  // The decoder checks the window itself, except on its single-pass path for small frames
  // that fit the output whole; checking every header keeps the limit without exceptions.
  // A header this refuses is one the decoder would refuse too, or a frame of zstd's formats
  // before RFC 8878, which the decoder still takes, with windows its limit does not reach.
  Result<void> checkFrameHeader() {
    while (true) {
      ZSTD_frameHeader fh;
      size_t r = ZSTD_getFrameHeader(&fh, buf_.get() + in_.pos, in_.size - in_.pos);
      if (ZSTD_isError(r))
        return fail(zstdError(r));
      if (r == 0) {
        if (fh.frameType == ZSTD_frame && fh.windowSize > kWindowMax)
          return fail(fmt::format("zstd: {}",
                                  ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge)));
        return {};
      }
      if (eof_)
        return {};
      SORN_TRY(refill());
    }
  }

  std::unique_ptr<ZSTD_DStream, DStreamFree> d_;
  launcherContentReader source_;
  Buffer buf_;
  ZSTD_inBuffer in_{};
  bool eof_ = false;
  bool atFrameStart_ = true;
};

Result<void> fetchPayload(const ContextPtr& ctx, net::HttpClient& client,
                          const std::string& endpoint, const std::string& tempDir,
                          const std::string& destination, const launcherFile& file) {
  const launcherDownload& d = file.Download;
  std::string url =
      fmt::format("{}/files/{}?sha256={}", endpoint, d.Path, net::queryEscape(d.SHA256));
  SORN_ASSIGN(std::unique_ptr<net::HttpResponse> response,
              client.get(ctx, url, {{"Accept-Encoding", "identity"}}));

  if (response->status() != 200)
    return fail(fmt::format("file request {} returned HTTP {}", file.Path, response->status()));
  std::optional<std::string> encoding = response->header("Content-Encoding");
  if (response->uncompressed() || (encoding && !encoding->empty() && *encoding != "identity"))
    return fail("unexpected HTTP content encoding");
  if (response->contentLength() >= 0 && response->contentLength() != d.Size)
    return fail(fmt::format("payload content length mismatch: {}", file.Path));

  std::string payloadPath = tempDir + "/payload";
  SORN_ASSIGN(platform::File payload,
              platform::File::open(payloadPath, platform::File::Mode::CreateTruncate));
  launcherContentReader body(ctx, [&](std::span<uint8_t> buf) { return response->read(buf); });
  crypto::Sha256 hash;
  // One byte past the descriptor's size lets a longer body show itself.
  Result<int64_t> copied =
      copyHashed([&](std::span<uint8_t> b) { return body.read(b); },
                 [&](std::span<const uint8_t> b) { return payload.writeAll(b); },
                 static_cast<uint64_t>(d.Size) + 1, hash);
  Result<void> closed = payload.close();
  if (!copied)
    return fail(std::move(copied).error());
  SORN_TRY(std::move(closed));
  if (*copied != d.Size || hash.finishHex() != d.SHA256)
    return fail(fmt::format("payload sha256/size verification failed: {}", file.Path));
  SORN_TRY(response->close());
  SORN_TRY(ctx->check());

  if (d.Encoding == "raw")
    return platform::renameReplace(payloadPath, destination);
  std::string decodedPath = tempDir + "/decoded";
  SORN_TRY(decodeLauncherContent(ctx, payloadPath, decodedPath, file));
  SORN_TRY(ctx->check());
  return platform::renameReplace(decodedPath, destination);
}

}  // namespace

Result<size_t> launcherContentReader::read(std::span<uint8_t> buf) {
  if (std::optional<Error> err = ctx_->err())
    return fail(std::move(*err));
  return inner_(buf);
}

Result<void> downloadLauncherFile(const ContextPtr& ctx, net::HttpClient& client,
                                  const std::string& endpoint, const std::string& destination,
                                  const launcherFile& file) {
  SORN_TRY(validateLauncherDownload(file));
  std::string folder = platform::dirName(destination);
  SORN_TRY(platform::makeDirs(folder));
  SORN_ASSIGN(std::string tempDir, platform::makeTempDir(folder, ".launcher-content-"));

  Result<void> result = fetchPayload(ctx, client, endpoint, tempDir, destination, file);
  if (Result<void> removed = platform::removeTree(tempDir); !removed) {
    Error err = Error::wrap("remove download temporaries", std::move(removed).error());
    if (result)
      return fail(std::move(err));
    return fail(Error::join(std::move(result).error(), std::move(err)));
  }
  return result;
}

Result<FileHash> hashLauncherContent(const ContextPtr& ctx, const std::string& payloadPath,
                                     int64_t limit) {
  SORN_ASSIGN(platform::File payload,
              platform::File::open(payloadPath, platform::File::Mode::Read));
  SORN_ASSIGN(ZstdReader decoder, ZstdReader::open(launcherContentReader(
                                      ctx, [&](std::span<uint8_t> b) { return payload.read(b); })));
  launcherContentReader decoded(ctx, [&](std::span<uint8_t> b) { return decoder.read(b); });
  crypto::Sha256 hash;
  SORN_ASSIGN(int64_t size, copyHashed([&](std::span<uint8_t> b) { return decoded.read(b); },
                                       [](std::span<const uint8_t>) -> Result<void> { return {}; },
                                       static_cast<uint64_t>(limit) + 1, hash));
  return FileHash{size, hash.finishHex()};
}

Result<void> decodeLauncherContent(const ContextPtr& ctx, const std::string& payloadPath,
                                   const std::string& outputPath, const launcherFile& file) {
  SORN_ASSIGN(platform::File payload,
              platform::File::open(payloadPath, platform::File::Mode::Read));
  SORN_ASSIGN(ZstdReader decoder, ZstdReader::open(launcherContentReader(
                                      ctx, [&](std::span<uint8_t> b) { return payload.read(b); })));
  SORN_ASSIGN(platform::File output,
              platform::File::open(outputPath, platform::File::Mode::CreateTruncate));
  launcherContentReader decoded(ctx, [&](std::span<uint8_t> b) { return decoder.read(b); });
  crypto::Sha256 hash;
  Result<int64_t> size = copyHashed([&](std::span<uint8_t> b) { return decoded.read(b); },
                                    [&](std::span<const uint8_t> b) { return output.writeAll(b); },
                                    static_cast<uint64_t>(file.Size) + 1, hash);
  Result<void> closed = output.close();
  if (!size)
    return fail(Error::wrap(fmt::format("decode {}", file.Path), std::move(size).error()));
  SORN_TRY(std::move(closed));
  if (*size != file.Size || hash.finishHex() != file.SHA256)
    return fail(fmt::format("decoded content sha256/size verification failed: {}", file.Path));
  return ctx->check();
}

}  // namespace sorn::release
