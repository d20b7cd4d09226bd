#include "engine/kept_downloads.h"

#include <unordered_map>

#include "base/text.h"
#include "engine/fileops.h"
#include "engine/hash_in_order.h"
#include "engine/metadata.h"
#include "platform/files.h"
#include "release/game_client.h"

namespace sorn::engine {

using release::launcherFile;

namespace {

constexpr std::string_view kFilesName = "files";
constexpr std::string_view kPayloadsName = "payloads";

// Everything in `dir` but the names `keep` says yes to; a missing folder holds nothing.
Result<std::vector<std::string>> prune(const std::string& dir,
                                       const std::function<bool(const std::string&)>& keep) {
  auto names = platform::listDir(dir);
  if (!names) {
    if (names.error().is(Errc::NotFound))
      return std::vector<std::string>{};
    return fail(std::move(names).error());
  }
  std::vector<std::string> kept;
  for (std::string& name : *names) {
    const std::string path = platform::joinPath(dir, name);
    if (keep(name)) {
      kept.push_back(std::move(name));
      continue;
    }
    SORN_TRY(fileops::removeTree(path));
  }
  return kept;
}

// The size of a regular file at `path` (links not followed), or -1.
int64_t regularFileSize(const std::string& path) {
  auto info = platform::stat(path, platform::Follow::NoLinks);
  return info && info->kind == platform::FileKind::File ? info->size : -1;
}

}  // namespace

KeptDownloads::KeptDownloads(const std::string& root)
    : dir_(launcherControlPath(root, {kKeptDownloadsName})),
      filesDir_(platform::joinPath(dir_, kFilesName)),
      payloadsDir_(platform::joinPath(dir_, kPayloadsName)) {}

std::string KeptDownloads::wholeFilePath(const launcherFile& file) const {
  return platform::joinPath(filesDir_, file.SHA256);
}

std::string KeptDownloads::payloadPath(const launcherFile& file) const {
  return platform::joinPath(payloadsDir_, file.Download.SHA256);
}

Result<void> KeptDownloads::prepare(
    const ContextPtr& ctx, const std::vector<launcherFile>& files,
    const std::function<void(const std::vector<launcherFile>&)>& onCheckStart,
    const std::function<void(int64_t)>& onChecked) {
  whole_.clear();
  payloadBytes_.clear();
  // Names come from the list's digests; anything else in the keep is not ours to trust.
  std::unordered_map<std::string, const launcherFile*> wantedFiles, wantedPayloads;
  for (const launcherFile& f : files) {
    if (!isLowerHex(f.SHA256, 64) || !isLowerHex(f.Download.SHA256, 64))
      return fail("invalid launcher download digest: " + f.Path);
    wantedFiles.emplace(f.SHA256, &f);
    wantedPayloads.emplace(f.Download.SHA256, &f);
  }

  SORN_TRY(prune(
      dir_, [&](const std::string& name) { return name == kFilesName || name == kPayloadsName; }));
  std::vector<launcherFile> toCheck;
  SORN_ASSIGN(auto candidates, prune(filesDir_, [&](const std::string& name) {
                auto it = wantedFiles.find(name);
                return it != wantedFiles.end() &&
                       regularFileSize(platform::joinPath(filesDir_, name)) == it->second->Size;
              }));
  for (const std::string& name : candidates)
    toCheck.push_back(*wantedFiles.at(name));

  if (onCheckStart)
    onCheckStart(toCheck);
  std::vector<std::string> paths;
  paths.reserve(toCheck.size());
  for (const launcherFile& f : toCheck)
    paths.push_back(wholeFilePath(f));
  SORN_TRY(
      hashInListOrder(ctx, paths, [&](size_t i, Result<release::FileHash> hashed) -> Result<void> {
        const launcherFile& f = toCheck[i];
        if (hashed && hashed->size == f.Size && hashed->sha256 == f.SHA256)
          whole_.insert(f.SHA256);
        else
          SORN_TRY(fileops::removeTree(paths[i]));
        if (onChecked)
          onChecked(f.Size);
        return {};
      }));

  // A payload whose file is whole already is not needed any more.
  SORN_TRY(prune(payloadsDir_, [&](const std::string& name) {
    auto it = wantedPayloads.find(name);
    if (it == wantedPayloads.end() || whole_.contains(it->second->SHA256))
      return false;
    const int64_t size = regularFileSize(platform::joinPath(payloadsDir_, name));
    if (size < 0 || size > it->second->Download.Size)
      return false;
    if (size > 0)
      payloadBytes_[name] = size;
    return true;
  }));
  SORN_TRY(fileops::makeDirs(filesDir_));
  return fileops::makeDirs(payloadsDir_);
}

bool KeptDownloads::hasWhole(const launcherFile& file) const {
  return whole_.contains(file.SHA256);
}

int64_t KeptDownloads::keptPayloadBytes(const launcherFile& file) const {
  auto it = payloadBytes_.find(file.Download.SHA256);
  return it == payloadBytes_.end() ? 0 : it->second;
}

int64_t KeptDownloads::reusedFiles(const std::vector<launcherFile>& files) const {
  int64_t n = 0;
  for (const launcherFile& f : files)
    n += hasWhole(f) ? 1 : 0;
  return n;
}

int64_t KeptDownloads::reusedBytes(const std::vector<launcherFile>& files) const {
  int64_t bytes = 0;
  std::set<std::string> counted;
  for (const launcherFile& f : files) {
    if (hasWhole(f))
      bytes += f.Download.Size;
    else if (counted.insert(f.Download.SHA256).second)
      bytes += keptPayloadBytes(f);
  }
  return bytes;
}

Result<void> KeptDownloads::stage(const std::string& stagingDir,
                                  const std::vector<launcherFile>& files) const {
  std::unordered_map<std::string, size_t> lastUse;
  for (size_t i = 0; i < files.size(); ++i)
    lastUse[files[i].SHA256] = i;
  for (size_t i = 0; i < files.size(); ++i) {
    const launcherFile& f = files[i];
    const std::string destination = platform::nativeJoin(stagingDir, f.Path);
    SORN_TRY(fileops::makeDirs(platform::dirName(destination)));
    if (lastUse.at(f.SHA256) == i)
      SORN_TRY(fileops::rename(wholeFilePath(f), destination));
    else
      SORN_TRY(fileops::copy(wholeFilePath(f), destination));
    // The client is started from this very file once it is in place.
    if (equalFold(f.Path, release::kExecutable))
      SORN_TRY(platform::makeExecutable(destination));
  }
  return {};
}

Result<void> KeptDownloads::clear() const {
  return fileops::removeTree(dir_);
}

}  // namespace sorn::engine
