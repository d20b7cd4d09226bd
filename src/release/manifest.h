#pragma once
// The signed game release manifest: records, strict decoding, and the rules every user of a
// manifest runs again on the record it holds.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/read_all.h"

namespace sorn::release {

struct launcherDownload {
  std::string Encoding;  // "raw" or "zstd"
  std::string Path;      // payload path below <endpoint>/files/
  int64_t Size = 0;      // payload bytes
  std::string SHA256;    // payload digest

  bool operator==(const launcherDownload&) const = default;
};

struct launcherFile {
  std::string Path;  // relative to the game folder, "/"-separated
  int64_t Size = 0;
  std::string SHA256;
  launcherDownload Download;

  bool operator==(const launcherFile&) const = default;
};

struct launcherSignature {
  std::string Algorithm;
  std::string KeyID;
  std::string Value;  // also the identity of a release

  bool operator==(const launcherSignature&) const = default;
};

// Absent (or null) lists are nullopt; [] is an empty vector. The signed bytes keep them apart.
struct launcherManifest {
  int64_t Schema = 0;
  std::string DownloadProfile;
  std::string Channel;
  std::string Version;
  std::string Executable;
  std::optional<std::vector<std::string>> LaunchArgs;
  std::optional<std::vector<launcherFile>> Files;
  std::optional<std::vector<launcherFile>> Defaults;
  launcherSignature Signature;

  bool operator==(const launcherManifest&) const = default;

  // Views that treat absent lists as empty.
  const std::vector<launcherFile>& files() const;
  const std::vector<launcherFile>& defaults() const;
};

inline constexpr int64_t kManifestSchema = 2;
inline constexpr std::string_view kDownloadProfile = "zstd-go-best-v1";
inline constexpr std::string_view kExecutable = "game";
inline constexpr size_t kManifestLimit = 8 * 1024 * 1024;

// Reads at most kManifestLimit + 1 bytes of a document, decodes it strictly and validates it.
// On error nothing of the document is given back. A padded view is parsed where it lies.
Result<launcherManifest> decodeLauncherManifest(std::string_view bytes);
Result<launcherManifest> decodeLauncherManifest(json::PaddedView bytes);
// The same, reading the document from a stream of bytes first (read errors unchanged) into one
// padded buffer; `declaredSize` (the length the sender declares, -1 when none) sizes it.
using sorn::ReadFn;
Result<launcherManifest> decodeLauncherManifest(const ReadFn& read, int64_t declaredSize = -1);

// Reading of one record without validation: strict for the server's document; the installed
// manifest ignores keys it does not know, like every metadata record.
Result<launcherManifest> readLauncherManifestJson(
    json::Element root, json::UnknownKeys unknown = json::UnknownKeys::Refuse);
// The record as JSON in the writer's style: compact for the signed bytes, indented for files.
void writeLauncherManifestJson(json::Writer& w, const launcherManifest& m);

Result<void> validateLauncherManifest(const launcherManifest& m);
bool safeLauncherPath(std::string_view path);
Result<void> validateLauncherDownload(const launcherFile& f);
std::string defaultTarget(std::string_view defaultPath);
std::string launcherPayloadPath(std::string_view encoding, std::string_view payloadDigest);

// True for a relative path that names the launcher's own files beside a game, compared as
// Windows names it (platform::windowsRelativePath: either separator, trailing periods and
// blanks trimmed) and in lower case: "Sorn-MMO.exe", "LauncherUpdater.exe", ".launcher" and
// "SornMMO" with anything below them. Manifest validation does not look at these names; the
// old-layout move and the publisher refuse them.
bool launcherOwnedPath(std::string_view path);

}  // namespace sorn::release
