// Large buffers on Windows: plain heap memory (large pages need SeLockMemoryPrivilege).

#include <cstdlib>

#include "platform/memory.h"

namespace sorn::platform {

void* allocateLargeBuffer(size_t size) {
  return std::malloc(size);
}

void freeLargeBuffer(void* p) {
  std::free(p);
}

}  // namespace sorn::platform
