#pragma once
// Points TMPDIR at a private folder while it lives, so a test can see that a validation run
// left none of its throw-away folders behind.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace sorn::validation {

class PrivateTmpdir {
 public:
  PrivateTmpdir() {
    if (const char* previous = std::getenv("TMPDIR"))
      previous_ = previous;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (previous_)
      ::setenv("TMPDIR", previous_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  PrivateTmpdir(const PrivateTmpdir&) = delete;
  PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;

  bool empty() const { return std::filesystem::is_empty(dir_.path()); }

 private:
  testing::TempDir dir_;
  std::optional<std::string> previous_;
};

}  // namespace sorn::validation
