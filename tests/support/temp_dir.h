#pragma once
// A private temporary folder for one test, removed with everything in it.

#include <string>

namespace sorn::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a "/"-separated relative path.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Small file helpers for fixtures; they abort the test on failure.
void writeFile(const std::string& path, const std::string& bytes);  // creates parents
std::string readFile(const std::string& path);

}  // namespace sorn::testing
