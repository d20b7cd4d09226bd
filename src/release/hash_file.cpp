// File digests for the plan, the staged verification and the validation modes.

#include <memory>

#include "base/crypto.h"
#include "platform/files.h"
#include "release/content.h"

namespace sorn::release {

Result<FileHash> hashFile(const std::string& path) {
  SORN_ASSIGN(platform::File file, platform::File::open(path, platform::File::Mode::Read));
  constexpr size_t kBufferSize = 1024 * 1024;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kBufferSize]);
  crypto::Sha256 hash;
  int64_t size = 0;
  while (true) {
    SORN_ASSIGN(size_t n, file.read(std::span<uint8_t>(buf.get(), kBufferSize)));
    if (n == 0)
      break;
    hash.update(std::span<const uint8_t>(buf.get(), n));
    size += static_cast<int64_t>(n);
  }
  // Reading is all that mattered; the destructor closes the file and ignores its error.
  return FileHash{size, hash.finishHex()};
}

}  // namespace sorn::release
