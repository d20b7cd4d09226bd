#include "engine/plan.h"

#include <algorithm>
#include <map>
#include <span>
#include <system_error>
#include <thread>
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

namespace {

bool isFileOfSize(const platform::FileInfo* info, int64_t size) {
  return info && info->kind == platform::FileKind::File && info->size == size;
}

// What the system says of each file; over a large installation those queries are most of a
// check's plan and wait on the system more than on a core, so two threads share them.
std::vector<std::optional<platform::FileInfo>> queryFiles(const std::string& root,
                                                          std::span<const std::string_view> paths) {
  constexpr size_t kSharedFrom = 4096;  // fewer are not worth a thread
  std::vector<std::optional<platform::FileInfo>> infos(paths.size());
  const size_t half = paths.size() < kSharedFrom ? paths.size() : paths.size() / 2;
  std::thread helper;
  if (half < paths.size()) {
    try {
      helper = std::thread(
          [&] { platform::statEach(root, paths.subspan(half), std::span(infos).subspan(half)); });
    } catch (const std::system_error&) {
      platform::statEach(root, paths.subspan(half), std::span(infos).subspan(half));
    }
  }
  platform::statEach(root, paths.first(half), std::span(infos).first(half));
  if (helper.joinable())
    helper.join();
  return infos;
}

}  // namespace

bool launcherFileHasSize(std::string_view root, const launcherFile& file) {
  auto info = platform::stat(platform::nativeJoin(root, file.Path), platform::Follow::Links);
  return isFileOfSize(info ? &*info : nullptr, file.Size);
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

// Paths compared as their lower case (toLowerUnicode), without making it for ASCII paths,
// which nearly all are: the plan over an unchanged release is little more than its file queries.
bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

struct LowerPathHash {
  size_t operator()(std::string_view s) const {
    if (!isASCII(s))
      return hashLowered(toLowerUnicode(s));
    return hashLowered(s);
  }
  // FNV-1a over the ASCII-lowered bytes; on text already lowered that is the bytes themselves.
  static size_t hashLowered(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (char c : s)
      h = (h ^ static_cast<unsigned char>(lowerASCII(c))) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

struct LowerPathEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    if (isASCII(a) && isASCII(b))
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerASCII(x) == lowerASCII(y);
             });
    return toLowerUnicode(a) == toLowerUnicode(b);
  }
};

template <class Value>
using LowerPathMap = std::unordered_map<std::string_view, Value, LowerPathHash, LowerPathEqual>;
using LowerPathSet = std::unordered_set<std::string_view, LowerPathHash, LowerPathEqual>;

}  // namespace

Result<launcherUpdatePlan> buildLauncherUpdatePlan(const ContextPtr& ctx, std::string_view root,
                                                   const release::launcherManifest* installed,
                                                   const std::vector<std::string>& managedPaths,
                                                   ForceHashing force,
                                                   const release::launcherManifest& target,
                                                   const ScanStartFn& scanStart,
                                                   const FileScannedFn& fileScanned) {
  // A release lists its files in much the order of the one before, so each path is first
  // compared with the one at its own position; the tables (keyed by views of the manifests' own
  // paths) are made only when that fails.
  const LowerPathEqual samePath;
  LowerPathMap<const launcherFile*> known;
  auto installedFile = [&](size_t i, const launcherFile& f) -> const launcherFile* {
    const auto& files = installed->files();
    if (i < files.size() && samePath(files[i].Path, f.Path))
      return &files[i];
    if (known.empty()) {
      known.reserve(files.size());
      for (const auto& g : files)
        known[g.Path] = &g;
    }
    const auto it = known.find(f.Path);
    return it == known.end() ? nullptr : it->second;
  };

  // A file whose entry is the installed one and which has its size on disk is taken as it is;
  // those queries go to the system together, each folder looked up once.
  const auto& files = target.files();
  std::vector<size_t> unchanged;
  std::vector<std::string_view> queried;
  if (force == ForceHashing::No && installed) {
    for (size_t i = 0; i < files.size(); ++i) {
      const launcherFile* before = installedFile(i, files[i]);
      if (before && sameLauncherFile(*before, files[i]))
        unchanged.push_back(i), queried.push_back(files[i].Path);
    }
  }
  const auto infos = queryFiles(std::string(root), queried);
  std::vector<char> keepAsIs(files.size(), 0);
  for (size_t k = 0; k < unchanged.size(); ++k)
    keepAsIs[unchanged[k]] =
        isFileOfSize(infos[k] ? &*infos[k] : nullptr, files[unchanged[k]].Size);
  std::vector<launcherFile> candidates;
  for (size_t i = 0; i < files.size(); ++i)
    if (!keepAsIs[i])
      candidates.push_back(files[i]);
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

  std::vector<std::string> defaultTargets;
  for (const auto& d : target.defaults())
    defaultTargets.push_back(release::defaultTarget(d.Path));
  LowerPathSet keep;
  auto kept = [&](size_t i, const std::string& path) {
    const auto& files = target.files();
    if (i < files.size() && samePath(files[i].Path, path))
      return true;
    if (keep.empty()) {
      keep.reserve(files.size() + defaultTargets.size());
      for (const auto& f : files)
        keep.insert(f.Path);
      keep.insert(defaultTargets.begin(), defaultTargets.end());
    }
    return keep.contains(path);
  };

  std::map<std::string, std::string> removed;  // lower-case path -> latest spelling
  auto consider = [&](size_t i, const std::string& path) {
    if (kept(i, path) || !release::safeLauncherPath(path))
      return;
    removed.insert_or_assign(toLowerUnicode(path), path);
  };
  if (!managedPaths.empty() || !installed) {
    for (size_t i = 0; i < managedPaths.size(); ++i)
      consider(i, managedPaths[i]);
  } else {
    for (size_t i = 0; i < installed->files().size(); ++i)
      consider(i, installed->files()[i].Path);
  }
  for (auto& [lower, spelling] : removed)
    plan.Removed.push_back(std::move(spelling));
  std::sort(plan.Removed.begin(), plan.Removed.end());

  for (size_t i = 0; i < defaultTargets.size(); ++i) {
    const auto& d = target.defaults()[i];
    const std::string& where = defaultTargets[i];
    if (!release::safeLauncherPath(where))
      return fail("launcher default target is invalid: " + where);
    SORN_ASSIGN(auto kind, queryLauncherTarget(platform::nativeJoin(root, where)));
    if (kind == launcherTargetKind::Missing)
      plan.Defaults.push_back({d, where});
    else if (kind != launcherTargetKind::File)
      return fail("launcher default target is not a file: " + where);
  }
  return plan;
}

}  // namespace sorn::engine
