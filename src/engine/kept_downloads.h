#pragma once
// What a download already received, kept between attempts: a cancel, a failure or a killed
// launcher loses nothing, and the next install of a release that still wants the same files
// fetches only the rest. The keep is "downloads" in the metadata folder, apart from "staging":
//
//   downloads/files/<sha256>      whole files, checked against their entry when received
//   downloads/payloads/<sha256>   payload bytes received so far, named by the payload's digest
//
// Nothing in it is trusted as it is: a whole file is hashed again before it counts, and a
// payload's bytes only count as part of a payload whose whole digest matches. Every file
// reaches its name whole (temporary, flush, rename), so a kill leaves at worst a temporary that
// the next prepare() removes. Only the one running launcher operation uses it.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "release/manifest.h"

namespace sorn::engine {

inline constexpr std::string_view kKeptDownloadsName = "downloads";

class KeptDownloads {
 public:
  explicit KeptDownloads(const std::string& root);

  const std::string& dir() const { return dir_; }
  // Where the file of `file` lies once received whole.
  std::string wholeFilePath(const release::launcherFile& file) const;
  // Where the payload of `file` is received.
  std::string payloadPath(const release::launcherFile& file) const;

  // Takes stock for a download list: removes whatever the list does not want (and any
  // temporary), hashes every kept whole file it does want (a few at once, hashInListOrder)
  // and removes those that do not match their entry (size and SHA-256), and notes how much of
  // each wanted payload is already there. `onCheckStart` hears of the whole files about to be
  // hashed, once, before the first; `onChecked` of each file's size after it, on this thread in
  // the order of the check. Creates the keep's folders. Fails with the context's error before
  // each file's outcome is taken once it has ended.
  Result<void> prepare(
      const ContextPtr& ctx, const std::vector<release::launcherFile>& files,
      const std::function<void(const std::vector<release::launcherFile>&)>& onCheckStart = {},
      const std::function<void(int64_t)>& onChecked = {});

  // After prepare(): whether `file` lies whole in the keep, and the payload bytes of it that do.
  bool hasWhole(const release::launcherFile& file) const;
  int64_t keptPayloadBytes(const release::launcherFile& file) const;
  // Of `files`: the entries already whole, and their payload sizes plus the kept payload bytes
  // of the rest (each payload counted once), as a download's progress starts.
  int64_t reusedFiles(const std::vector<release::launcherFile>& files) const;
  int64_t reusedBytes(const std::vector<release::launcherFile>& files) const;

  // Moves each entry's whole file to its path in the staging folder (a file that several
  // entries share is copied for all but the last) and lets the game executable be started.
  Result<void> stage(const std::string& stagingDir,
                     const std::vector<release::launcherFile>& files) const;

  // Removes the keep with everything in it.
  Result<void> clear() const;

 private:
  std::string dir_, filesDir_, payloadsDir_;
  std::set<std::string> whole_;                  // file digests
  std::map<std::string, int64_t> payloadBytes_;  // payload digest -> bytes
};

}  // namespace sorn::engine
