#pragma once
// Bytes that do not compress, the same for the same start value: payloads as large as their files.

#include <cstddef>
#include <cstdint>
#include <string>

namespace sorn::testing {

inline std::string noise(size_t size, uint32_t start) {
  std::string out(size, '\0');
  uint32_t x = start * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return out;
}

}  // namespace sorn::testing
