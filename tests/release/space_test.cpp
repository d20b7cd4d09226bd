// The bytes an install needs and the verdict against what the volume offers.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "release/space.h"
#include "support/temp_dir.h"

namespace sorn::release {
namespace {

launcherFile sized(int64_t size, int64_t payload, const char* encoding) {
  launcherFile f;
  f.Size = size;
  f.Download.Size = payload;
  f.Download.Encoding = encoding;
  return f;
}

TEST(LauncherInstallSpace, SumsSizesAndTheFourLargestCompressedPayloads) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  std::vector<launcherFile> zstd, raw;
  for (int64_t p : {3, 1, 6, 2, 5, 4}) {
    zstd.push_back(sized(100, p, "zstd"));
    raw.push_back(sized(100, 100, "raw"));
  }
  struct Case {
    const char* name;
    std::vector<launcherFile> files;
    Result<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 16777216u},
      {"six zstd", zstd, 16777834u},
      {"six raw", raw, 16777816u},
      {"fewer than four", {sized(10, 7, "zstd"), sized(10, 10, "raw")}, 16777216u + 20 + 7},
      {"two huge files",
       {sized(max, max, "raw"), sized(max, max, "raw")},
       fail("install size overflow")},
      {"negative size", {sized(-1, 0, "raw")}, fail("invalid install size")},
      {"negative payload", {sized(10, -1, "zstd")}, fail("invalid install size")},
      {"payloads overflow",
       {sized(max, 1, "zstd"), sized(max - 16777216 - 2, max, "zstd")},
       fail("install size overflow")},
  };
  for (const Case& c : cases) {
    Result<uint64_t> got = launcherInstallSpace(c.files);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().text(), c.want.error().text()) << c.name;
    }
  }
}

TEST(CheckLauncherInstallSpace, VerdictAndMessage) {
  EXPECT_TRUE(compareLauncherInstallSpace(16777834, 16777834));
  Result<void> r = compareLauncherInstallSpace(16777834, 16777833);
  ASSERT_FALSE(r);
  r = compareLauncherInstallSpace(16777834, 10 * 1024 * 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "磁碟空間不足：需要至少 16.0 MiB，目前可用 10.0 MiB");
  r = compareLauncherInstallSpace(uint64_t{5} << 40, 1572864 + 52429);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "磁碟空間不足：需要至少 5242880.0 MiB，目前可用 1.6 MiB");
}

TEST(CheckLauncherInstallSpace, AsksTheVolumeOfTheFolder) {
  testing::TempDir dir;
  EXPECT_TRUE(checkLauncherInstallSpace(dir.path(), {}));
  const int64_t huge = int64_t{1} << 62;  // more than any disk here
  Result<void> r = checkLauncherInstallSpace(dir.path(), {sized(huge, huge, "raw")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("磁碟空間不足：需要至少 ")) << r.error().text();

  r = checkLauncherInstallSpace(dir / "missing", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("check installation disk space: ")) << r.error().text();
  EXPECT_TRUE(r.error().is(Errc::NotFound));

  r = checkLauncherInstallSpace(std::string("a\0b", 3), {});
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace sorn::release
