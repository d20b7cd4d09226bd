// A payload decoded as the install decodes it: the streaming Zstandard decoder on one thread,
// windows of at most 8 MiB, reading at most the file's size and one byte more. A second decoder
// of the payload, one frame at a time with the library's one-frame calls, says what must
// happen: every frame a Zstandard frame (RFC 8878) or a skippable one, no window above 8 MiB,
// nothing cut short; then the same bytes.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <memory>

#include "base/context.h"
#include "fuzz_target.h"
#include "release/content.h"

namespace sorn::fuzz {
namespace {

// The file's size in the manifest: what is decoded beyond it is never looked at.
constexpr int64_t kFileSize = 256 * 1024;
constexpr uint64_t kWindowMax = uint64_t{8} << 20;

enum class Outcome { Complete, Refused, Capped };

uint32_t le32(std::string_view s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Decodes `in` into `out`, stopping once `out` holds `cap` + 1 bytes.
Outcome expected(std::string_view in, size_t cap, std::string& out) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> d(ZSTD_createDCtx());
  ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, 23);
  size_t pos = 0;
  while (pos < in.size()) {
    const std::string_view rest = in.substr(pos);
    if (rest.size() < 4)
      return Outcome::Refused;
    const uint32_t magic = le32(rest);
    if ((magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
      if (rest.size() < 8 || le32(rest.substr(4)) > rest.size() - 8)
        return Outcome::Refused;
      pos += 8 + le32(rest.substr(4));
      continue;
    }
    ZSTD_frameHeader header;
    if (magic != ZSTD_MAGICNUMBER || ZSTD_getFrameHeader(&header, rest.data(), rest.size()) != 0 ||
        header.windowSize > kWindowMax)
      return Outcome::Refused;
    ZSTD_DCtx_reset(d.get(), ZSTD_reset_session_only);
    ZSTD_inBuffer input{rest.data(), rest.size(), 0};
    for (;;) {
      char chunk[16384];
      ZSTD_outBuffer output{chunk, sizeof chunk, 0};
      const size_t before = input.pos;
      const size_t r = ZSTD_decompressStream(d.get(), &output, &input);
      if (ZSTD_isError(r))
        return Outcome::Refused;
      out.append(chunk, output.pos);
      if (out.size() > cap) {
        out.resize(cap + 1);
        return Outcome::Capped;
      }
      if (r == 0)
        break;
      if (output.pos == 0 && input.pos == before)
        return Outcome::Refused;  // the frame is cut short
    }
    pos += input.pos;
  }
  return Outcome::Complete;
}

}  // namespace

void fuzzInput(std::string_view bytes) {
  const std::string folder = freshFolder("content");
  const std::string payload = folder + "/payload";
  const std::string decoded = folder + "/decoded";
  writeFile(payload, bytes);

  release::launcherFile file;
  file.Path = "data/file.bin";
  file.Size = kFileSize;
  file.SHA256 = std::string(64, '0');  // nothing decodes to it: every decode fails its check
  auto result = release::decodeLauncherContent(Context::background(), payload, decoded, file);
  require(!result, "a decode matched a digest of zeros");
  const std::string& why = result.error().text();
  const bool refused = why.starts_with("decode data/file.bin: ");
  require(refused || why == "decoded content sha256/size verification failed: data/file.bin",
          "unexpected decode error: " + why);

  std::string want;
  const Outcome outcome = expected(bytes, size_t(kFileSize), want);
  if (outcome == Outcome::Refused) {
    require(refused, "a payload that must be refused was decoded");
    return;
  }
  require(!refused, "a payload that decodes was refused: " + why);
  require(readFile(decoded) == want, "decoded bytes differ");
}

}  // namespace sorn::fuzz
