// The publishing side of content: streaming Zstandard compression with the window the
// launcher accepts and a content checksum the launcher checks.

#include <fmt/format.h>
#include <zstd.h>

#include <memory>

#include "base/crypto.h"
#include "platform/files.h"
#include "release/content.h"

namespace sorn::release {

namespace {

constexpr size_t kBufferSize = 1024 * 1024;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

Error zstdError(size_t code) {
  return Error(fmt::format("zstd: {}", ZSTD_getErrorName(code)));
}

Result<CCtx> makeEncoder(const ContentEncoding& encoding) {
  CCtx c(ZSTD_createCCtx());
  if (!c)
    return fail("zstd: cannot create encoder");
  int level = encoding.level == 0 ? ZSTD_maxCLevel() : encoding.level;
  for (auto [param, value] :
       {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_windowLog, encoding.windowLog},
        std::pair{ZSTD_c_checksumFlag, encoding.checksum ? 1 : 0},
        std::pair{ZSTD_c_nbWorkers, encoding.workers}}) {
    size_t r = ZSTD_CCtx_setParameter(c.get(), param, value);
    if (ZSTD_isError(r))
      return fail(zstdError(r));
  }
  return c;
}

// Feeds `in` (or the end, when `end` is set) through the encoder, handing out every output.
template <class Write>
Result<void> encodeChunk(ZSTD_CCtx* c, std::span<const uint8_t> in, ZSTD_EndDirective mode,
                         uint8_t* out, Write&& write) {
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  while (true) {
    ZSTD_outBuffer ob{out, kBufferSize, 0};
    size_t left = ZSTD_compressStream2(c, &ob, &ib, mode);
    if (ZSTD_isError(left))
      return fail(zstdError(left));
    if (ob.pos > 0)
      SORN_TRY(write(std::span<const uint8_t>(out, ob.pos)));
    bool done = mode == ZSTD_e_end ? left == 0 : ib.pos == ib.size;
    if (done)
      return {};
  }
}

}  // namespace

Result<FileHash> encodeLauncherContent(const std::string& inputPath, const std::string& outputPath,
                                       const ContentEncoding& encoding,
                                       const std::function<void(int64_t)>& onRead) {
  SORN_ASSIGN(CCtx c, makeEncoder(encoding));
  SORN_ASSIGN(platform::File input, platform::File::open(inputPath, platform::File::Mode::Read));
  // A known size lets small files carry a small window and their size in the frame header.
  SORN_ASSIGN(platform::FileInfo info, platform::stat(inputPath));
  if (size_t r = ZSTD_CCtx_setPledgedSrcSize(c.get(), static_cast<uint64_t>(info.size));
      ZSTD_isError(r))
    return fail(zstdError(r));
  SORN_ASSIGN(platform::File output,
              platform::File::open(outputPath, platform::File::Mode::CreateTruncate));
  std::unique_ptr<uint8_t[]> inBuf(new uint8_t[kBufferSize]);
  std::unique_ptr<uint8_t[]> outBuf(new uint8_t[kBufferSize]);
  crypto::Sha256 hash;
  int64_t size = 0;
  auto write = [&](std::span<const uint8_t> b) -> Result<void> {
    hash.update(b);
    size += static_cast<int64_t>(b.size());
    return output.writeAll(b);
  };
  while (true) {
    SORN_ASSIGN(size_t n, input.read(std::span<uint8_t>(inBuf.get(), kBufferSize)));
    if (n == 0)
      break;
    SORN_TRY(encodeChunk(c.get(), std::span<const uint8_t>(inBuf.get(), n), ZSTD_e_continue,
                         outBuf.get(), write));
    if (onRead)
      onRead(static_cast<int64_t>(n));
  }
  SORN_TRY(encodeChunk(c.get(), {}, ZSTD_e_end, outBuf.get(), write));
  SORN_TRY(output.close());
  return FileHash{size, hash.finishHex()};
}

Result<std::string> encodeLauncherContentBytes(std::string_view data,
                                               const ContentEncoding& encoding) {
  SORN_ASSIGN(CCtx c, makeEncoder(encoding));
  std::unique_ptr<uint8_t[]> outBuf(new uint8_t[kBufferSize]);
  std::string out;
  auto write = [&](std::span<const uint8_t> b) -> Result<void> {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  };
  SORN_TRY(encodeChunk(c.get(), crypto::bytesOf(data), ZSTD_e_end, outBuf.get(), write));
  return out;
}

}  // namespace sorn::release
