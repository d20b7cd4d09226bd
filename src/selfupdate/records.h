#pragma once
// The records the launcher and the updater exchange through files: the signed self-update
// manifest, the job that hands an update to the updater, the ready marker of a new launcher,
// and the record of a failed update. Also their checks and the signed bytes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"

namespace sorn::selfupdate {

using Time = std::chrono::system_clock::time_point;

struct File {
  std::string Path;  // "self-update/files/<lower-case sha256>/<file name>"
  int64_t Size = 0;
  std::string SHA256;  // 64 hex digits, either case

  bool operator==(const File&) const = default;
};

struct Signature {
  std::string Algorithm;
  std::string KeyID;
  std::string Value;

  bool operator==(const Signature&) const = default;
};

struct Manifest {
  int64_t Schema = 0;
  std::string Kind;
  std::string Channel;
  std::string Version;
  int64_t UpdaterProtocol = 0;
  File Launcher;
  File Updater;
  selfupdate::Signature Signature;

  bool operator==(const Manifest&) const = default;
};

struct Job {
  int64_t Schema = 0;
  std::string Session;
  int64_t ParentPID = 0;
  int64_t CandidatePID = 0;  // left out of the file when 0
  std::string Phase;
  Time CreatedAt{};
  selfupdate::Manifest Manifest;

  bool operator==(const Job&) const = default;
};

struct ReadyMarker {
  std::string Session;
  std::string SHA256;
  Time ReadyAt{};
};

struct FailedUpdate {
  int64_t Schema = 0;
  std::string SHA256;
  std::string Version;
  std::string Error;
  Time FailedAt{};
};

// The updater's record of a launcher it puts in place ("applied.json"): written before the
// launcher file is replaced and kept until the new launcher has confirmed or the previous one
// is back, so that whoever starts next can finish or undo the update from the disk alone.
struct AppliedUpdate {
  int64_t Schema = 0;
  std::string Session;
  std::string Phase;  // kAppliedPlacing, kAppliedStarted or kAppliedFailed
  // The launcher kept in "previous" (size and SHA-256); 0 and empty when there was none.
  int64_t PreviousSize = 0;
  std::string PreviousSHA256;
  int64_t CandidatePID = 0;  // started: the new launcher's process
  Time Deadline{};           // started: when it must have confirmed
  std::string Error;         // failed: why
  selfupdate::Manifest Manifest;
  bool operator==(const AppliedUpdate&) const = default;
};

// The self-update words of a launcher's own command line; both empty when absent.
struct RuntimeContext {
  std::string Session;
  std::string SHA256;

  bool operator==(const RuntimeContext&) const = default;
};

inline constexpr int64_t kManifestSchema = 1;
inline constexpr std::string_view kManifestKind = "sorn-mmo-launcher-self-update";
inline constexpr std::string_view kManifestChannel = "sorn-mmo-launcher-win64";
inline constexpr int64_t kUpdaterProtocol = 1;
inline constexpr std::string_view kLauncherFileName = "Sorn-MMO.exe";
inline constexpr std::string_view kUpdaterFileName = "LauncherUpdater.exe";
inline constexpr int64_t kLauncherSizeLimit = 268435456;  // 256 MiB
inline constexpr int64_t kUpdaterSizeLimit = 67108864;    // 64 MiB
inline constexpr int64_t kJobSchema = 1;
inline constexpr std::string_view kPhaseStaged = "staged";
inline constexpr std::string_view kPhaseReplaced = "replaced";
inline constexpr std::string_view kPhaseAwaitingReady = "awaiting-ready";
inline constexpr int64_t kFailedUpdateSchema = 1;
inline constexpr int64_t kAppliedUpdateSchema = 1;
// The new launcher is (about to be) in place, not started yet.
inline constexpr std::string_view kAppliedPlacing = "placing";
// It was started and has until the deadline to confirm.
inline constexpr std::string_view kAppliedStarted = "started";
// It did not come up; the previous launcher is being put back.
inline constexpr std::string_view kAppliedFailed = "failed";

// JSON forms: keys in field order; times as RFC 3339 in UTC. Readers match keys without
// regard to letter case and ignore unknown keys.
void encodeJSON(json::Writer& w, const File& f);
void encodeJSON(json::Writer& w, const Manifest& m);
void encodeJSON(json::Writer& w, const Job& j);
void encodeJSON(json::Writer& w, const ReadyMarker& r);
void encodeJSON(json::Writer& w, const FailedUpdate& f);
void encodeJSON(json::Writer& w, const AppliedUpdate& a);
Result<void> decodeJSON(json::Element e, File& out);
Result<void> decodeJSON(json::Element e, Manifest& out);
Result<void> decodeJSON(json::Element e, Job& out);
Result<void> decodeJSON(json::Element e, ReadyMarker& out);
Result<void> decodeJSON(json::Element e, FailedUpdate& out);
Result<void> decodeJSON(json::Element e, AppliedUpdate& out);

// The bytes a manifest's signature covers: compact, every key, the signature block empty.
std::string ManifestBytes(const Manifest& m);
// 16 lower-case hex digits: the first 8 bytes of SHA-256 of the key.
std::string KeyID(const crypto::PublicKey& key);
// Fills the signature block (the publisher's side of ManifestBytes).
Result<void> SignManifest(const crypto::PrivateKey& secret, Manifest& m);

// YYYYMMDD-hhmmss naming a real date and time.
bool ValidVersion(std::string_view version);
// 32 hex digits (16 bytes), either case.
bool ValidSession(std::string_view session);
// 64 hex digits (32 bytes), either case.
bool ValidSHA256(std::string_view sha256);

Result<void> validateFile(std::string_view path, int64_t size, std::string_view sha256,
                          std::string_view fileName, int64_t sizeLimit);
// Metadata, both files, then the signature under `key`; the first failure decides.
Result<void> ValidateManifest(const crypto::PublicKey& key, const Manifest& m);
// The job's own fields, then ValidateManifest of its manifest (error unchanged).
Result<void> ValidateJob(const crypto::PublicKey& key, const Job& job);

}  // namespace sorn::selfupdate
