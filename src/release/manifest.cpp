// The rules every holder of a manifest runs on the record before using any of it.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "release/game_client.h"
#include "release/manifest.h"

namespace sorn::release {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

bool validHeader(const launcherManifest& m) {
  return m.Schema == kManifestSchema && m.DownloadProfile == kDownloadProfile &&
         m.Executable == kExecutable && !m.Version.empty() && m.LaunchArgs &&
         m.LaunchArgs->size() == 1 && m.LaunchArgs->front() == game::kLaunchArgument;
}

// d.Path == launcherPayloadPath(d.Encoding, d.SHA256), without building that text for each of
// tens of thousands of entries.
bool payloadPathOf(const launcherDownload& d) {
  std::string_view path = d.Path;
  std::string_view suffix = d.Encoding == "zstd" ? ".zst" : ".raw";
  return path.size() == 9 + d.SHA256.size() + 4 && path.starts_with("payloads/") &&
         path.substr(9, d.SHA256.size()) == d.SHA256 && path.ends_with(suffix);
}

// A set of paths whose most count is known up front: the paths in one list and a table of
// their positions, probed in order from a path's hash; no allocation per path (a manifest has
// tens of thousands).
class PathSet {
 public:
  explicit PathSet(size_t most) : slots_(std::bit_ceil(std::max<size_t>(2 * most, 8)), 0) {
    paths_.reserve(most);
  }

  bool contains(std::string_view path) const { return slots_[find(path)] != 0; }
  // False when it was in the set already. At most `most` paths are ever inserted.
  bool insert(std::string_view path) {
    uint32_t& slot = slots_[find(path)];
    if (slot != 0)
      return false;
    paths_.push_back(path);
    slot = static_cast<uint32_t>(paths_.size());
    return true;
  }

 private:
  // The slot that holds `path`, else the empty one where it would go.
  size_t find(std::string_view path) const {
    const size_t mask = slots_.size() - 1;
    size_t i = std::hash<std::string_view>{}(path)&mask;
    while (slots_[i] != 0 && paths_[slots_[i] - 1] != path)
      i = (i + 1) & mask;
    return i;
  }
  std::vector<std::string_view> paths_;
  std::vector<uint32_t> slots_;  // 0: empty; else 1 + the position in paths_
};

}  // namespace

const std::vector<launcherFile>& launcherManifest::files() const {
  static const std::vector<launcherFile> none;
  return Files ? *Files : none;
}

const std::vector<launcherFile>& launcherManifest::defaults() const {
  static const std::vector<launcherFile> none;
  return Defaults ? *Defaults : none;
}

bool safeLauncherPath(std::string_view path) {
  if (path.empty() || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
    return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view element =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (element.empty() || element == "." || element == "..")
      return false;
    if (end == std::string_view::npos)
      return true;
    start = end + 1;
  }
}

std::string defaultTarget(std::string_view defaultPath) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTargets{{
      {"defaults/hotkey", "hotkey"},
      {"defaults/kelv.ini", "kelv.ini"},
      {"defaults/resolution", "resolution"},
      {"defaults/regInfo.dat", "regInfo.dat"},
  }};
  for (const auto& [from, to] : kTargets)
    if (defaultPath == from)
      return std::string(to);
  return std::string(defaultPath);
}

std::string launcherPayloadPath(std::string_view encoding, std::string_view payloadDigest) {
  return fmt::format("payloads/{}{}", payloadDigest, encoding == "zstd" ? ".zst" : ".raw");
}

bool launcherOwnedPath(std::string_view path) {
  // Compared as Windows will name the file: "Sorn-MMO.exe." is the launcher there.
  const std::string p = toLowerUnicode(platform::windowsRelativePath(path));
  auto folder = [&p](std::string_view name) {
    return p == name || (p.starts_with(name) && p[name.size()] == '/');
  };
  return p == "sorn-mmo.exe" || p == "launcherupdater.exe" || folder(".launcher") ||
         folder("sornmmo");
}

Result<void> validateLauncherDownload(const launcherFile& f) {
  const launcherDownload& d = f.Download;
  bool known = d.Encoding == "raw" || d.Encoding == "zstd";
  // Transfers read one byte past the declared size, so the largest value must stay unused.
  if (!isLowerHex(d.SHA256, 64) || d.Size < 0 || d.Size == kMaxInt64 || f.Size == kMaxInt64 ||
      !known || !payloadPathOf(d))
    return fail(fmt::format("invalid launcher download descriptor: {}", f.Path));
  if (d.Encoding == "raw") {
    if (d.Size != f.Size || d.SHA256 != f.SHA256)
      return fail(fmt::format("raw content identity mismatch: {}", f.Path));
  } else if (d.Size <= 0 || d.Size >= f.Size) {
    return fail(fmt::format("invalid compressed content size: {}", f.Path));
  }
  return {};
}

Result<void> validateLauncherManifest(const launcherManifest& m) {
  if (!validHeader(m))
    return fail("launcher manifest metadata is invalid");

  // Release files and defaults share one namespace of lower-cased paths; default targets may
  // not land on a release file nor on an earlier default's target. Paths already in lower case
  // (nearly all) are looked up as they are; only the others are lowered into `lowered`.
  std::deque<std::string> lowered;
  auto lower = [&lowered](std::string_view path) -> std::string_view {
    if (std::none_of(path.begin(), path.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
        }))
      return path;
    return lowered.emplace_back(toLowerUnicode(path));
  };
  PathSet filePaths(m.files().size()), defaultPaths(m.defaults().size()),
      targets(m.defaults().size());
  int64_t total = 0;
  auto checkEntry = [&](const launcherFile& f, PathSet& own, const PathSet& other) -> Result<void> {
    if (!safeLauncherPath(f.Path) || f.Size < 0 || !isLowerHex(f.SHA256, 64))
      return fail(fmt::format("launcher manifest file is invalid: {}", f.Path));
    SORN_TRY(validateLauncherDownload(f));
    if (f.Size > kMaxInt64 - total)
      return fail("manifest file sizes overflow");
    total += f.Size;
    if (f.Download.Size > kMaxInt64 - total)
      return fail("manifest download sizes overflow");
    total += f.Download.Size;
    std::string_view key = lower(f.Path);
    if (other.contains(key) || !own.insert(key))
      return fail(fmt::format("launcher manifest contains duplicate path: {}", f.Path));
    return {};
  };
  for (const launcherFile& f : m.files())
    SORN_TRY(checkEntry(f, filePaths, defaultPaths));
  for (const launcherFile& f : m.defaults())
    SORN_TRY(checkEntry(f, defaultPaths, filePaths));

  for (const launcherFile& f : m.defaults()) {
    const std::string& target = lowered.emplace_back(defaultTarget(f.Path));
    std::string_view key = lower(target);
    if (filePaths.contains(key) || !targets.insert(key))
      return fail(fmt::format("launcher manifest contains duplicate target: {}", target));
  }
  return {};
}

}  // namespace sorn::release
