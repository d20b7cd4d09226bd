// The busy errors through the Win32 calls: sharing violations are busy for replace and remove
// until the other handle closes. The locks themselves are tested by file_sharing_test.cpp.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>

#include "platform/file_sharing.h"
#include "platform/files.h"
#include "platform/win32.h"
#include "support/temp_dir.h"

namespace sorn::platform {
namespace {

using namespace std::chrono_literals;
using sorn::testing::TempDir;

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
