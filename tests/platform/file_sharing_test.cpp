// The lock file excludes a second owner, in this process or another, and is let go with its
// object or its process, never kept by a child; busy errors are retried for a bounded time.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file_sharing.h"
#include "platform/process.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace sorn::platform {
namespace {

using namespace std::chrono_literals;
using sorn::testing::TempDir;

using Acquire = Result<FileLock> (*)(const std::string&, std::chrono::milliseconds);

// Waits until someone else holds the lock at `path`.
bool heldElsewhere(const std::string& path, Acquire acquire = FileLock::acquire) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto tried = acquire(path, 0ms); !tried)
      return fileBusy(tried.error());
    // Not taken yet: ours was let go at the end of the if; look again.
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// `holder` takes the lock at `path`; acquire() waits for it and has it once the holder is
// killed (on Windows a folder's mutex is then abandoned).
void waitForAKilledHolder(const SpawnOptions& holderProgram, const std::string& path,
                          Acquire acquire) {
  auto holder = spawn(holderProgram);
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE(heldElsewhere(path, acquire));
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    (void)holder->kill();
  });
  auto waited = acquire(path, 30s);
  killer.join();
  (void)holder->wait();
  EXPECT_TRUE(waited) << waited.error().text();
}

TEST(FileLock, OneOwnerAtATime) {
  TempDir tmp;
  const std::string path = tmp / "work.lock";
  {
    auto first = FileLock::acquire(path, 0ms);
    ASSERT_TRUE(first) << first.error().text();
    const auto started = std::chrono::steady_clock::now();
    auto second = FileLock::acquire(path, 200ms);
    ASSERT_FALSE(second);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(second.error().text(), "lock " + path + ": another process holds it");
    EXPECT_TRUE(fileBusy(second.error()));

    // A program started meanwhile does not inherit it.
    auto child = spawn(sorn::testing::sleeperProgram());
    ASSERT_TRUE(child);
    FileLock moved = std::move(*first);
    EXPECT_TRUE(moved.held());
    moved = FileLock();
    EXPECT_TRUE(FileLock::acquire(path, 0ms)) << "the lock went to the child";
    (void)child->kill();
    (void)child->wait();
  }

  // Another process's lock is waited for, and let go when that process is killed.
  waitForAKilledHolder(sorn::testing::lockHolderProgram(path), path, FileLock::acquire);
}

// A folder's own lock: one holder at a time, in this process or another, and nothing is
// created in the folder.
TEST(FileLock, AFolderItselfWithNothingCreatedInIt) {
  TempDir tmp;
  {
    auto first = FileLock::acquireFolder(tmp.path(), 0ms);
    ASSERT_TRUE(first) << first.error().text();
    auto second = FileLock::acquireFolder(tmp.path(), 0ms);
    ASSERT_FALSE(second);
    EXPECT_TRUE(fileBusy(second.error())) << second.error().text();
  }
  EXPECT_TRUE(FileLock::acquireFolder(tmp.path(), 0ms));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_TRUE(FileLock::acquireFolder(tmp / "missing", 0ms).error().is(Errc::NotFound));
  waitForAKilledHolder(sorn::testing::folderLockHolderProgram(tmp.path()), tmp.path(),
                       FileLock::acquireFolder);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(RetryWhileBusy, TriesAgainOnlyWhileTheFileIsBusyAndWithinItsPatience) {
  const Error busy = Error::fromErrno(EBUSY, "rename", "a b");
  struct Case {
    std::string name;
    int busyTries;  // tries that fail busy before one passes; -1 for every try
    std::chrono::milliseconds patience;
    bool passes;
    int tries;  // -1: more than one
  };
  for (const Case& c :
       {Case{"free at once", 0, 1000ms, true, 1}, Case{"busy for a while", 3, 5000ms, true, 4},
        Case{"busy beyond patience", -1, 300ms, false, -1},
        Case{"no patience", -1, 0ms, false, 1}}) {
    SCOPED_TRACE(c.name);
    int tries = 0;
    auto result = retryWhileBusy(
        [&]() -> Result<void> {
          ++tries;
          if (c.busyTries < 0 || tries <= c.busyTries)
            return fail(Error::wrap("replace", busy));
          return {};
        },
        c.patience);
    EXPECT_EQ(bool(result), c.passes);
    if (!result) {
      EXPECT_EQ(result.error().text(), "replace: rename a b: device or resource busy");
    }
    if (c.tries > 0) {
      EXPECT_EQ(tries, c.tries);
    } else {
      EXPECT_GT(tries, 1);
    }
  }

  // Any other error is final.
  int tries = 0;
  auto denied = retryWhileBusy(
      [&]() -> Result<void> {
        ++tries;
        return fail(Error::fromErrno(ENOSPC, "write", "x"));
      },
      5000ms);
  EXPECT_FALSE(denied);
  EXPECT_EQ(tries, 1);
}

}  // namespace
}  // namespace sorn::platform
