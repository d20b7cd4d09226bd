// A thread's pointer is its own, and is disposed of on that thread when it ends.

#include "platform/thread_slot.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace sorn::platform {
namespace {

std::mutex disposedMutex;
std::vector<std::pair<int*, std::thread::id>> disposed;

void record(void* p) {
  const std::lock_guard lock(disposedMutex);
  disposed.emplace_back(static_cast<int*>(p), std::this_thread::get_id());
}

TEST(ThreadSlot, EachThreadHasItsOwnPointerDisposedOfWhenItEnds) {
  static ThreadSlot slot(record);
  int mine = 0, kept = 1, taken = 2;
  slot.set(&mine);
  std::thread::id keeper, taker;
  std::thread a([&] {
    keeper = std::this_thread::get_id();
    EXPECT_EQ(slot.get(), nullptr);
    slot.set(&kept);
    EXPECT_EQ(slot.get(), &kept);
  });
  std::thread b([&] {
    taker = std::this_thread::get_id();
    slot.set(&taken);
    slot.set(nullptr);  // taken back: nothing left to dispose of
  });
  a.join();
  b.join();
  EXPECT_EQ(slot.get(), &mine);
  slot.set(nullptr);
  const std::lock_guard lock(disposedMutex);
  ASSERT_EQ(disposed.size(), 1u);
  EXPECT_EQ(disposed[0].first, &kept);
  EXPECT_EQ(disposed[0].second, keeper);
}

}  // namespace
}  // namespace sorn::platform
