#pragma once
// The metadata folder ".launcher" of a game folder: where its records live, how every record
// reaches the disk whole, and when an installation can be trusted without hashing its files.
// No locks: all of this runs inside the one launcher operation of the moment.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "release/manifest.h"

namespace sorn::engine {

inline constexpr std::string_view kLauncherMetadataDir = ".launcher";
inline constexpr std::string_view kLauncherStateName = "state.json";
inline constexpr std::string_view kInstalledManifestName = "installed-manifest.json";
inline constexpr std::string_view kTransactionName = "transaction.json";
inline constexpr std::string_view kStagingName = "staging";
inline constexpr std::string_view kRollbackName = "rollback";
// Appended to a record's path for the temporary file written before the rename.
inline constexpr std::string_view kLauncherTempSuffix = ".launcher-new";

// The root joined with ".launcher" and then with each name (native separators).
std::string launcherControlPath(std::string_view root,
                                std::initializer_list<std::string_view> names = {});

// "state.json": which release is installed, from where, and which files the launcher manages.
struct launcherStateFile {
  std::string Version;
  std::string Endpoint;
  std::string ManifestSignature;          // left out of the file when empty
  std::vector<std::string> ManagedFiles;  // manifest order and spelling; [] when empty
  std::chrono::system_clock::time_point UpdatedAt;
  // "transactionId": the commit that wrote this record (see the journal); left out when empty.
  // Older readers ignore it.
  std::string TransactionID;

  bool operator==(const launcherStateFile&) const = default;
};

// Record codecs for the files of this folder. Decoders ignore unknown keys and fill the record
// as far as they get before an error.
Result<void> decodeJSON(json::Element e, launcherStateFile& out);
void encodeJSON(json::Writer& w, const launcherStateFile& s);
Result<void> decodeJSON(json::Element e, release::launcherManifest& out);
void encodeJSON(json::Writer& w, const release::launcherManifest& m);

// Reads the whole file and gives its JSON to `decode`. A missing file gives an error for
// which err.is(Errc::NotFound) holds; undecodable content gives the decoder's error.
Result<void> readJSONFile(const std::string& path,
                          const std::function<Result<void>(json::Element)>& decode);
// Writes the record in the indented form to `path` + ".launcher-new" (a leftover there is
// discarded first), flushes it, renames it over `path` and syncs the folder, so the record's
// name is durable when this returns. The path always holds either the old or the new record.
Result<void> writeJSONFile(const std::string& path,
                           const std::function<void(json::Writer&)>& encode);

template <class Record>
requires requires(json::Element e, Record& r) {
  decodeJSON(e, r);
}
Result<void> readJSONFile(const std::string& path, Record& record) {
  return readJSONFile(path, [&record](json::Element e) { return decodeJSON(e, record); });
}
template <class Record>
requires requires(json::Writer& w, const Record& r) {
  encodeJSON(w, r);
}
Result<void> writeJSONFile(const std::string& path, const Record& record) {
  return writeJSONFile(path, [&record](json::Writer& w) { encodeJSON(w, record); });
}

Result<launcherStateFile> readInstallState(std::string_view root);
Result<release::launcherManifest> readInstalledLauncherManifest(std::string_view root);

struct launcherInstall {
  launcherStateFile State;             // as far as it was decoded; empty when missing or not JSON
  release::launcherManifest Manifest;  // likewise; left empty when SameAsVerified is set
  bool Trusted = false;
  // The `verified` release, when the installed manifest is its commit's text exactly: trusted,
  // and not decoded a second time.
  const release::launcherManifest* SameAsVerified = nullptr;

  // The installed manifest when trusted, else null.
  const release::launcherManifest* trustedManifest() const {
    return !Trusted ? nullptr : SameAsVerified ? SameAsVerified : &Manifest;
  }
};
// Reads both records and decides whether the installation may skip hashing. Never fails:
// every problem makes it untrusted. `key` is the build's public key. `verified`, when given, is
// a manifest that has passed the manifest rules and the signature check with `key` (the release
// just fetched): an installed manifest equal to it in every field, signature block included,
// passes both in the same way, so they are not run over it a second time; it must outlive the
// result.
launcherInstall readTrustedLauncherInstall(std::string_view root, std::string_view endpoint,
                                           const crypto::PublicKey& key,
                                           const release::launcherManifest* verified = nullptr);

// Copies a file's bytes, creating the destination's folders; the copy is not flushed.
Result<void> copyFile(const std::string& source, const std::string& destination);
// Deletes a regular file; a missing path is success; anything else is refused with
// "refusing to remove non-file launcher path: <path>".
Result<void> removeLauncherFile(const std::string& path);

}  // namespace sorn::engine
