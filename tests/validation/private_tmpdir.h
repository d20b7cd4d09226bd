#pragma once
// Points the temporary folder (TMPDIR, TMP on Windows) at a private folder while it lives, so a
// test can see that a validation run left none of its throw-away folders behind.

#include <filesystem>
#include <optional>
#include <string>

#include "support/environment.h"
#include "support/temp_dir.h"

namespace sorn::validation {

class PrivateTmpdir {
 public:
  PrivateTmpdir() : previous_(testing::environment(testing::kTempFolderVariable)) {
    testing::setEnvironment(testing::kTempFolderVariable, dir_.path());
  }
  ~PrivateTmpdir() { testing::setEnvironment(testing::kTempFolderVariable, previous_); }
  PrivateTmpdir(const PrivateTmpdir&) = delete;
  PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;

  bool empty() const { return std::filesystem::is_empty(dir_.path()); }

 private:
  testing::TempDir dir_;
  std::optional<std::string> previous_;
};

}  // namespace sorn::validation
