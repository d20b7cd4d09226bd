#pragma once
// Small helpers shared by the engine tests: manifest entries for contents, a progress sink
// that records, and snapshots of a folder's files.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "engine/metadata.h"
#include "engine/progress.h"
#include "release/manifest.h"
#include "support/temp_dir.h"

namespace sorn::engine::testing {

using release::launcherFile;
using release::launcherManifest;

// The manifest entry for a content, with a raw payload named by its digest.
inline launcherFile entryFor(const std::string& path, const std::string& content) {
  const std::string digest = crypto::sha256Hex(content);
  const auto size = static_cast<int64_t>(content.size());
  return {path, size, digest, {"raw", release::launcherPayloadPath("raw", digest), size, digest}};
}

struct Content {
  std::string path;
  std::string content;
};

// An unsigned manifest of the shape the launcher accepts, with a stand-in signature value.
inline launcherManifest manifestFor(const std::string& version, const std::string& signature,
                                    const std::vector<Content>& files,
                                    const std::vector<Content>& defaults = {}) {
  launcherManifest m;
  m.Schema = release::kManifestSchema;
  m.DownloadProfile = std::string(release::kDownloadProfile);
  m.Version = version;
  m.Executable = std::string(release::kExecutable);
  m.LaunchArgs = std::vector<std::string>{"sorn-launch-2026"};
  m.Files.emplace();
  for (const auto& f : files)
    m.Files->push_back(entryFor(f.path, f.content));
  if (!defaults.empty()) {
    m.Defaults.emplace();
    for (const auto& d : defaults)
      m.Defaults->push_back(entryFor(d.path, d.content));
  }
  m.Signature = {"ed25519", "", signature};
  return m;
}

class RecordingSink : public ProgressSink {
 public:
  struct Phase {
    std::string status, message;
    int64_t files = 0, bytes = 0;
    Cancellable cancellable = Cancellable::No;
  };
  void beginProgress(std::string_view status, std::string_view message, int64_t files,
                     int64_t bytes, Cancellable cancellable) override {
    std::lock_guard lock(mu_);
    phases_.push_back({std::string(status), std::string(message), files, bytes, cancellable});
  }
  void fileComplete(int64_t bytes) override {
    std::lock_guard lock(mu_);
    completed_.push_back(bytes);
  }
  std::vector<int64_t> completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }
  int64_t completedBytes() const {
    int64_t total = 0;
    for (auto b : completed())
      total += b;
    return total;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Phase> phases_;
  std::vector<int64_t> completed_;
};

// Every regular file below `root` ("/"-separated relative path -> bytes).
inline std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file())
      files[std::filesystem::relative(it->path(), root).generic_string()] =
          sorn::testing::readFile(it->path().string());
  }
  return files;
}

inline void writeState(const std::string& root, const launcherStateFile& state) {
  ASSERT_TRUE(writeJSONFile(launcherControlPath(root, {kLauncherStateName}), state));
}
inline void writeInstalledManifest(const std::string& root, const launcherManifest& m) {
  ASSERT_TRUE(writeJSONFile(launcherControlPath(root, {kInstalledManifestName}), m));
}

inline std::vector<std::string> pathsOf(const std::vector<launcherFile>& files) {
  std::vector<std::string> paths;
  for (const auto& f : files)
    paths.push_back(f.Path);
  return paths;
}

inline bool pathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace sorn::engine::testing
