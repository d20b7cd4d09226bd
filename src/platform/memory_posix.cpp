// Large buffers on Linux: transparent huge pages where the system allows them.

#include <sys/mman.h>

#include <cstdlib>

#include "platform/memory.h"

namespace sorn::platform {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

void* allocateLargeBuffer(size_t size) {
  if (size < kHugePage)
    return std::malloc(size);
  const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  if (rounded < size)
    return nullptr;
  void* p = std::aligned_alloc(kHugePage, rounded);
  // Only advice: without huge pages the memory works the same.
  if (p != nullptr)
    (void)::madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void freeLargeBuffer(void* p) {
  std::free(p);
}

}  // namespace sorn::platform
