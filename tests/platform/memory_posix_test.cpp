#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

using namespace sorn::platform;

// From 2 MiB on a buffer starts on a huge page's boundary, or the kernel cannot back it with
// huge pages; every byte asked for is usable either way.
TEST(LargeBuffer, HugePageAlignedFromTwoMiBAndWhollyUsable) {
  constexpr size_t kHuge = size_t{2} << 20;
  for (size_t size : {size_t{1}, kHuge - 1, kHuge, (size_t{8} << 20) + 300 * 1024}) {
    SCOPED_TRACE(size);
    void* p = allocateLargeBuffer(size);
    ASSERT_NE(p, nullptr);
    if (size >= kHuge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, 0u);
    }
    std::memset(p, 0xA5, size);
    EXPECT_EQ(static_cast<unsigned char*>(p)[size - 1], 0xA5);
    freeLargeBuffer(p);
  }
  freeLargeBuffer(nullptr);
}
