// The lock file and the busy errors through the Win32 calls: LockFileEx on a handle that no
// started program inherits, let go when its process is killed; sharing violations are busy.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/file_sharing.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/win32.h"
#include "support/temp_dir.h"

namespace sorn::platform {
namespace {

using namespace std::chrono_literals;
using sorn::testing::TempDir;

const std::string kChild = SORN_TEST_CHILD;

// Waits until someone else holds the lock at `path`.
bool heldElsewhere(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto tried = FileLock::acquire(path, 0ms); !tried)
      return fileBusy(tried.error());
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(FileLockWin, OneOwnerAtATimeAndNoneAfterAKill) {
  TempDir tmp;
  const std::string path = joinPath(tmp.path(), "work.lock");
  {
    auto first = FileLock::acquire(path, 0ms);
    ASSERT_TRUE(first) << first.error().text();
    auto second = FileLock::acquire(path, 200ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "lock " + path + ": another process holds it");
    EXPECT_TRUE(fileBusy(second.error()));

    // A program started meanwhile does not inherit the handle, so not the lock either.
    auto child = spawn({.program = kChild, .args = {"sleep", "60000"}});
    ASSERT_TRUE(child) << child.error().text();
    *first = FileLock();
    EXPECT_TRUE(FileLock::acquire(path, 0ms)) << "the lock went to the child";
    (void)child->kill();
    (void)child->wait();
  }

  // Another process's lock is waited for, and let go by the system when that process is killed.
  auto holder = spawn({.program = kChild, .args = {"lock", path}});
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE(heldElsewhere(path));
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    (void)holder->kill();
  });
  auto waited = FileLock::acquire(path, 30s);
  killer.join();
  (void)holder->wait();
  EXPECT_TRUE(waited) << waited.error().text();
}

TEST(FileBusyWin, AFileOpenWithoutSharingIsBusyForReplaceAndRemove) {
  TempDir tmp;
  const std::string held = joinPath(tmp.path(), "held.bin");
  const std::string next = joinPath(tmp.path(), "next.bin");
  ASSERT_TRUE(writeFileAtomic(held, "old", ".tmp"));
  ASSERT_TRUE(writeFileAtomic(next, "new", ".tmp"));
  auto wide = win32::widen(held);
  ASSERT_TRUE(wide);
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();

  auto replaced = renameReplace(next, held);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(fileBusy(replaced.error())) << replaced.error().text();
  auto removed = removeFile(held);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(fileBusy(removed.error())) << removed.error().text();

  // Once the other handle is closed the same calls go through, and the retry sees it.
  ::CloseHandle(h);
  EXPECT_TRUE(retryWhileBusy([&] { return renameReplace(next, held); }, 1000ms));
  EXPECT_EQ(readFile(held).value_or(""), "new");
}

}  // namespace
}  // namespace sorn::platform
