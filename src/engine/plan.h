#pragma once
// The update plan: which target files must be fetched, which default files installed and which
// previously managed files removed. The one place that decides whether a file changed.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "release/manifest.h"

namespace sorn::engine {

struct launcherDefaultFile {
  release::launcherFile File;  // the manifest's `defaults` entry
  std::string Target;          // where it is installed, relative to the root

  bool operator==(const launcherDefaultFile&) const = default;
};

struct launcherUpdatePlan {
  std::vector<release::launcherFile> Changed;  // target manifest order
  std::vector<launcherDefaultFile> Defaults;   // target `defaults` order
  std::vector<std::string> Removed;            // ascending byte order

  bool operator==(const launcherUpdatePlan&) const = default;
};

// Paths equal under case folding, sizes equal, digests equal under case folding.
bool sameLauncherFile(const release::launcherFile& a, const release::launcherFile& b);
// The file exists (links followed), is a regular file and has the manifest size.
bool launcherFileHasSize(std::string_view root, const release::launcherFile& file);
int64_t launcherFilesSize(const std::vector<release::launcherFile>& files);
int64_t launcherDownloadsSize(const std::vector<release::launcherFile>& files);
bool launcherUpdatePlanHasChanges(const launcherUpdatePlan& plan);

// What stands at a target, judged by the target's own name: a symbolic link there, dangling or
// not, counts as a file (the commit moves it aside and puts it back like one). Links earlier in
// the path are followed: players move game folders to other drives behind links.
enum class launcherTargetKind { Missing, File, Folder, Other };
Result<launcherTargetKind> queryLauncherTarget(const std::string& path);

enum class ForceHashing { No, Yes };

// Receives the files that will be hashed, once, before the first hash (also when empty).
using ScanStartFn = std::function<void(const std::vector<release::launcherFile>& candidates)>;
// Receives the manifest size of each hashed file after hashing it.
using FileScannedFn = std::function<void(int64_t size)>;

// `installed` is the installed manifest when the installation is trusted (so validated: no two
// paths alike in lower case), else nullptr.
// `managed` is the state's managed list as read, also when untrusted. Hashes one file at a
// time in manifest order, checking `ctx` before each; changes nothing on disk.
Result<launcherUpdatePlan> buildLauncherUpdatePlan(const ContextPtr& ctx, std::string_view root,
                                                   const release::launcherManifest* installed,
                                                   const std::vector<std::string>& managed,
                                                   ForceHashing force,
                                                   const release::launcherManifest& target,
                                                   const ScanStartFn& scanStart = {},
                                                   const FileScannedFn& fileScanned = {});

}  // namespace sorn::engine
