#include <sys/mman.h>

#include <cstdint>

#include "base/large_pages.h"

namespace sorn {

void adviseLargePages(void* data, size_t size) {
  if (size < kLargePageSize)
    return;
  // madvise wants whole small pages; the kernel uses large ones where an aligned large page
  // lies wholly inside the advised range.
  constexpr uintptr_t kPage = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
  if (end > begin)
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace sorn
