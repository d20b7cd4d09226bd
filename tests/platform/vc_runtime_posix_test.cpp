// The Visual C++ runtime check: four non-empty regular files in the system folder.

#include "platform/vc_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace sorn::platform {
namespace {

using sorn::testing::TempDir;

TEST(VCRuntime, FourNonEmptyRegularFiles) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    bool present;
  };
  const Case cases[] = {
      {"all four", [](const TempDir&) {}, true},
      {"ucrtbase.dll missing",
       [](const TempDir& d) { ASSERT_TRUE(removeFile(d / "ucrtbase.dll")); }, false},
      {"msvcp140.dll empty",
       [](const TempDir& d) { sorn::testing::writeFile(d / "msvcp140.dll", ""); }, false},
      {"folder in place of vcruntime140_1.dll",
       [](const TempDir& d) {
         ASSERT_TRUE(removeFile(d / "vcruntime140_1.dll"));
         ASSERT_TRUE(makeDirs(d / "vcruntime140_1.dll"));
       },
       false},
      {"link to a file",
       [](const TempDir& d) {
         sorn::testing::writeFile(d / "real/vcruntime140.dll", "MZ");
         ASSERT_TRUE(removeFile(d / "vcruntime140.dll"));
         ASSERT_EQ(
             ::symlink((d / "real/vcruntime140.dll").c_str(), (d / "vcruntime140.dll").c_str()), 0);
       },
       true},
      {"dangling link",
       [](const TempDir& d) {
         ASSERT_TRUE(removeFile(d / "vcruntime140.dll"));
         ASSERT_EQ(::symlink((d / "gone").c_str(), (d / "vcruntime140.dll").c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir system;
    for (const char* name : kVCRuntimeFiles)
      sorn::testing::writeFile(system / name, "MZ");
    c.change(system);
    EXPECT_EQ(vcRuntimeFilesPresent(system.path()), c.present);
  }
  TempDir empty;
  EXPECT_FALSE(vcRuntimeFilesPresent(empty.path()));
  EXPECT_FALSE(vcRuntimeFilesPresent(""));
}

}  // namespace
}  // namespace sorn::platform
