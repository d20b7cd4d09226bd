// Random bytes from the system's preferred generator (BCryptGenRandom).

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <string>

#include "base/crypto.h"

namespace sorn::crypto {

Result<void> randomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n = std::min<size_t>(out.size(), ULONG(-1));
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data(), ULONG(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0)
      return fail(Error("random source failed: status " + std::to_string(uint32_t(status))));
    out = out.subspan(n);
  }
  return {};
}

}  // namespace sorn::crypto
