#include "engine/plan.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "engine/fileops.h"
#include "platform/files.h"

namespace sorn::engine {

using release::launcherFile;

bool sameLauncherFile(const launcherFile& a, const launcherFile& b) {
  return a.Size == b.Size && equalFold(a.Path, b.Path) && equalFold(a.SHA256, b.SHA256);
}

bool launcherFileHasSize(std::string_view root, const launcherFile& file) {
  auto info = platform::stat(platform::nativeJoin(root, file.Path), platform::Follow::Links);
  return info && info->kind == platform::FileKind::File && info->size == file.Size;
}

int64_t launcherFilesSize(const std::vector<launcherFile>& files) {
  int64_t total = 0;
  for (const auto& f : files)
    total += f.Size;
  return total;
}

int64_t launcherDownloadsSize(const std::vector<launcherFile>& files) {
  int64_t total = 0;
  for (const auto& f : files)
    total += f.Download.Size;
  return total;
}

Result<launcherTargetKind> queryLauncherTarget(const std::string& path) {
  auto info = platform::stat(path, platform::Follow::NoLinks);
  if (!info) {
    if (info.error().is(Errc::NotFound))
      return launcherTargetKind::Missing;
    return fail(std::move(info).error());
  }
  switch (info->kind) {
    case platform::FileKind::File:
    case platform::FileKind::Symlink:
      return launcherTargetKind::File;
    case platform::FileKind::Directory:
      return launcherTargetKind::Folder;
    default:
      return launcherTargetKind::Other;
  }
}

bool launcherUpdatePlanHasChanges(const launcherUpdatePlan& plan) {
  return !plan.Changed.empty() || !plan.Defaults.empty() || !plan.Removed.empty();
}

namespace {

bool changedOnDisk(std::string_view root, const launcherFile& file) {
  auto hashed = fileops::hash(platform::nativeJoin(root, file.Path));
  return !hashed || hashed->size != file.Size || !equalFold(hashed->sha256, file.SHA256);
}

}  // namespace

Result<launcherUpdatePlan> buildLauncherUpdatePlan(const ContextPtr& ctx, std::string_view root,
                                                   const release::launcherManifest* installed,
                                                   const std::vector<std::string>& managedPaths,
                                                   ForceHashing force,
                                                   const release::launcherManifest& target,
                                                   const ScanStartFn& scanStart,
                                                   const FileScannedFn& fileScanned) {
  std::unordered_map<std::string, const launcherFile*> known;
  std::vector<std::string> managed = managedPaths;
  if (installed) {
    known.reserve(installed->files().size());
    for (const auto& f : installed->files())
      known.insert_or_assign(toLowerUnicode(f.Path), &f);
    if (managed.empty()) {
      for (const auto& f : installed->files())
        managed.push_back(f.Path);
    }
  }

  std::vector<launcherFile> candidates;
  for (const auto& f : target.files()) {
    if (force == ForceHashing::No && !known.empty()) {
      auto it = known.find(toLowerUnicode(f.Path));
      if (it != known.end() && sameLauncherFile(*it->second, f) && launcherFileHasSize(root, f))
        continue;
    }
    candidates.push_back(f);
  }
  if (scanStart)
    scanStart(candidates);

  launcherUpdatePlan plan;
  for (const auto& f : candidates) {
    if (auto err = ctx->err())
      return fail(std::move(*err));
    if (changedOnDisk(root, f))
      plan.Changed.push_back(f);
    if (fileScanned)
      fileScanned(f.Size);
  }

  std::unordered_set<std::string> keep;
  for (const auto& f : target.files())
    keep.insert(toLowerUnicode(f.Path));
  for (const auto& d : target.defaults())
    keep.insert(toLowerUnicode(release::defaultTarget(d.Path)));

  std::map<std::string, std::string> removed;  // lower-case path -> latest spelling
  for (const auto& path : managed) {
    if (!release::safeLauncherPath(path))
      continue;
    std::string lower = toLowerUnicode(path);
    if (keep.contains(lower))
      continue;
    removed.insert_or_assign(std::move(lower), path);
  }
  for (auto& [lower, spelling] : removed)
    plan.Removed.push_back(std::move(spelling));
  std::sort(plan.Removed.begin(), plan.Removed.end());

  for (const auto& d : target.defaults()) {
    std::string where = release::defaultTarget(d.Path);
    if (!release::safeLauncherPath(where))
      return fail("launcher default target is invalid: " + where);
    SORN_ASSIGN(auto kind, queryLauncherTarget(platform::nativeJoin(root, where)));
    if (kind == launcherTargetKind::Missing)
      plan.Defaults.push_back({d, std::move(where)});
    else if (kind != launcherTargetKind::File)
      return fail("launcher default target is not a file: " + where);
  }
  return plan;
}

}  // namespace sorn::engine
