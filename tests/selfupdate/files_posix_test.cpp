#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "selfupdate/files.h"
#include "support/temp_dir.h"

namespace sorn::selfupdate {
namespace {

using sorn::testing::readFile;
using sorn::testing::TempDir;
using sorn::testing::writeFile;

TEST(SelfUpdateWriteJSON, ALeftOverLinkIsDeletedNotWrittenThrough) {
  TempDir dir;
  const std::string path = dir / "failed.json";
  // A left-over ".new" that is a link would otherwise carry the write elsewhere.
  writeFile(dir / "victim", "keep");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (path + ".new").c_str()), 0);
  ASSERT_TRUE(WriteJSON(path, FailedUpdate{1, "ab", "20260925-022940", "boom", {}}));
  EXPECT_EQ(readFile(dir / "victim"), "keep");
  EXPECT_FALSE(platform::exists(path + ".new"));
}

}  // namespace
}  // namespace sorn::selfupdate
