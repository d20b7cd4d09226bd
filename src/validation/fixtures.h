#pragma once
// Building blocks of the validation runs: throw-away folders, fixture files and their manifest
// entries, compressed payloads, and the text forms their failure messages use.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/manifest.h"

namespace sorn::validation {

// A folder "<prefix><random>" in the system's temporary folder, removed with everything in it
// when the owner goes, on every way out of a run.
class TemporaryFolder {
 public:
  static Result<TemporaryFolder> create(std::string_view prefix);
  TemporaryFolder(TemporaryFolder&& other) noexcept;
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  TemporaryFolder(const TemporaryFolder&) = delete;
  ~TemporaryFolder();

  const std::string& path() const { return path_; }

 private:
  explicit TemporaryFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// An unsigned manifest shaped as the publisher shapes it: schema 2, the download profile, the
// executable "game" and its fixed launch argument.
release::launcherManifest launcherValidationManifest(
    std::string version, std::vector<release::launcherFile> files,
    std::optional<std::vector<release::launcherFile>> defaults = std::nullopt);
// The manifest entry of a content shipped raw: "payloads/<sha256>.raw".
release::launcherFile launcherValidationFile(std::string_view path, std::string_view content);
// `file` with a zstd download descriptor for `payload`.
release::launcherFile launcherValidationDownload(std::string_view payload,
                                                 release::launcherFile file);
// Zstandard with a content checksum and the given window (a power of two), as a streaming
// publisher would write it.
Result<std::string> launcherValidationZstd(std::string_view content, size_t windowSize);

// Creates the parent folders and writes an ordinary file below `root`.
Result<void> writeLauncherValidationFile(const std::string& root, std::string_view relPath,
                                         std::string_view content);
// Read errors come back as they are; other bytes give "launcher file mismatch: <relPath>".
Result<void> assertLauncherValidationFile(const std::string& root, std::string_view relPath,
                                          std::string_view content);
// The files' paths in ascending byte order.
std::vector<std::string> launcherValidationPaths(const std::vector<release::launcherFile>& files);

// "[a b c]".
std::string formatList(const std::vector<std::string>& items);
// "map[a:1 b:2]", keys in ascending byte order.
std::string formatMap(const std::map<std::string, int>& items);
// An error's text, "<nil>" for none.
std::string errorText(const std::optional<Error>& err);
// Rounded to the millisecond: "0s", "850ms", "12.345s", "1m2.5s", "1h0m0s".
std::string formatElapsed(std::chrono::nanoseconds elapsed);

}  // namespace sorn::validation
