// Random bytes from OpenSSL's generator, which the kernel's getrandom(2) seeds.

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/crypto.h"
#include "base/openssl_error.h"

namespace sorn::crypto {

Result<void> randomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
      return fail(openSslError("random source failed"));
    out = out.subspan(n);
  }
  return {};
}

}  // namespace sorn::crypto
