#include "engine/commit.h"

#include <array>
#include <chrono>
#include <unordered_set>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "engine/fileops.h"
#include "engine/metadata.h"
#include "engine/recovery.h"
#include "platform/files.h"

namespace sorn::engine {
namespace {

Result<std::string> newTransactionID() {
  std::array<uint8_t, 16> id;
  SORN_TRY(crypto::randomBytes(id));
  return hexEncode(id);
}

// The armed commit failed with `err` after applying `applied` entries: finish it if it already
// counts as committed, otherwise undo what it did. The decision is taken before anything is
// repaired.
Result<void> rollBackCommit(const std::string& root, const launcherTransaction& journal,
                            size_t applied, Error err) {
  const bool committed = launcherTransactionCommitted(root, journal);
  auto recovered = committed ? cleanupLauncherTransaction(root)
                             : rollBackLauncherTransaction(root, journal, applied);
  if (!recovered)
    return fail(Error::withCause(err.text() + "; rollback failed: " + recovered.error().text(),
                                 std::move(err)));
  if (committed)
    return {};
  return fail(std::move(err));
}

}  // namespace

Result<launcherTransactionEntry> makeLauncherTransactionEntry(const std::string& root,
                                                              std::string_view target,
                                                              std::string_view stage,
                                                              std::string_view action) {
  if (!release::safeLauncherPath(target) || (!stage.empty() && !release::safeLauncherPath(stage)))
    return fail("unsafe launcher transaction path: " + std::string(target));
  launcherTransactionEntry entry{std::string(target), std::string(stage), std::string(action)};
  SORN_ASSIGN(auto kind, queryLauncherTarget(platform::nativeJoin(root, target)));
  if (kind != launcherTargetKind::Missing && kind != launcherTargetKind::File)
    return fail("launcher target is not a file: " + std::string(target));
  entry.HadOriginal = kind == launcherTargetKind::File;
  return entry;
}

Result<void> applyLauncherTransactionEntry(const std::string& root, const std::string& stagingDir,
                                           const std::string& rollbackDir,
                                           const launcherTransactionEntry& entry,
                                           std::unordered_set<std::string>* madeDirs) {
  auto makeDirs = [madeDirs](std::string dir) -> Result<void> {
    if (madeDirs && madeDirs->contains(dir))
      return {};
    SORN_TRY(fileops::makeDirs(dir));
    if (madeDirs)
      madeDirs->insert(std::move(dir));
    return {};
  };
  const std::string live = platform::nativeJoin(root, entry.Target);
  const std::string backup =
      platform::nativeJoin(platform::joinPath(rollbackDir, kRollbackFilesName), entry.Target);
  if (entry.HadOriginal) {
    SORN_TRY(makeDirs(platform::dirName(backup)));
    SORN_TRY(fileops::rename(live, backup));
  }
  if (entry.Action == kLauncherActionRemove)
    return {};
  if (entry.Action != kLauncherActionReplace)
    return fail("unsupported transaction action " + json::quote(entry.Action));
  if (!entry.HadOriginal) {
    SORN_ASSIGN(auto kind, queryLauncherTarget(live));
    if (kind != launcherTargetKind::Missing)
      return fail("launcher target appeared during update");
  }
  SORN_TRY(makeDirs(platform::dirName(live)));
  return fileops::rename(platform::nativeJoin(stagingDir, entry.Stage), live);
}

Result<bool> backupLauncherMetadata(const std::string& livePath, const std::string& backupPath) {
  auto info = platform::stat(livePath, platform::Follow::Links);
  if (!info) {
    if (info.error().is(Errc::NotFound))
      return false;
    return fail(std::move(info).error());
  }
  if (info->kind != platform::FileKind::File)
    return fail("launcher metadata is not a file: " + livePath);
  // Flushed, unlike a plain copy: a roll-back after a power cut must find the whole record.
  SORN_ASSIGN(auto bytes, fileops::readWhole(livePath));
  SORN_TRY(fileops::makeDirs(platform::dirName(backupPath)));
  SORN_TRY(fileops::writeWhole(backupPath, bytes));
  return true;
}

namespace {

// Steps up to the written journal: metadata copies, entries, journal.
Result<launcherTransaction> prepareLauncherTransaction(const std::string& root,
                                                       const release::launcherManifest& target,
                                                       const launcherUpdatePlan& plan) {
  const std::string rollbackDir = launcherControlPath(root, {kRollbackName});
  const std::string metadataBackup = platform::joinPath(rollbackDir, kRollbackMetadataName);
  SORN_TRY(fileops::makeDirs(platform::joinPath(rollbackDir, kRollbackFilesName)));

  launcherTransaction journal;
  journal.TargetManifestSignature = target.Signature.Value;
  SORN_ASSIGN(journal.PreviousStateExisted,
              backupLauncherMetadata(launcherControlPath(root, {kLauncherStateName}),
                                     platform::joinPath(metadataBackup, kLauncherStateName)));
  SORN_ASSIGN(journal.PreviousManifestExisted,
              backupLauncherMetadata(launcherControlPath(root, {kInstalledManifestName}),
                                     platform::joinPath(metadataBackup, kInstalledManifestName)));

  for (const auto& f : plan.Changed) {
    SORN_ASSIGN(auto entry,
                makeLauncherTransactionEntry(root, f.Path, f.Path, kLauncherActionReplace));
    journal.Entries.push_back(std::move(entry));
  }
  for (const auto& d : plan.Defaults) {
    SORN_ASSIGN(auto kind, queryLauncherTarget(platform::nativeJoin(root, d.Target)));
    if (kind != launcherTargetKind::Missing)
      continue;  // it appeared since the plan: the player's file stays
    SORN_ASSIGN(auto entry,
                makeLauncherTransactionEntry(root, d.Target, d.File.Path, kLauncherActionReplace));
    journal.Entries.push_back(std::move(entry));
  }
  for (const auto& path : plan.Removed) {
    SORN_ASSIGN(auto entry, makeLauncherTransactionEntry(root, path, "", kLauncherActionRemove));
    if (entry.HadOriginal)
      journal.Entries.push_back(std::move(entry));
  }
  SORN_ASSIGN(journal.TransactionID, newTransactionID());

  // The folders that will hold the originals exist before anything moves into them: a cut must
  // not take a folder away with an original already moved into it.
  const std::string filesDir = platform::joinPath(rollbackDir, kRollbackFilesName);
  std::unordered_set<std::string> backupDirs;
  for (const auto& entry : journal.Entries) {
    if (!entry.HadOriginal)
      continue;
    std::string dir = platform::dirName(platform::nativeJoin(filesDir, entry.Target));
    if (!backupDirs.contains(dir)) {
      SORN_TRY(fileops::makeDirs(dir));
      backupDirs.insert(std::move(dir));
    }
  }
  // Before the journal vouches for them: the staged files' data (written without a flush each),
  // the metadata copies and the folders for the originals.
  SORN_TRY(fileops::syncFileSystem(root));
  if (auto written = writeJSONFile(launcherControlPath(root, {kTransactionName}), journal);
      !written)
    return fail(Error::wrap("write launcher transaction", std::move(written).error()));
  return journal;
}

}  // namespace

Result<void> commitLauncherFiles(ProgressSink& progress, const std::string& root,
                                 const std::string& endpoint, const std::string& stagingDir,
                                 const release::launcherManifest& target,
                                 const launcherUpdatePlan& plan) {
  const std::string rollbackDir = launcherControlPath(root, {kRollbackName});
  const std::string statePath = launcherControlPath(root, {kLauncherStateName});
  const std::string manifestPath = launcherControlPath(root, {kInstalledManifestName});

  if (target.Signature.Value.empty())
    return fail("launcher target manifest has no signature");

  if (auto cleared = fileops::removeTree(rollbackDir); !cleared)
    return fail(Error::wrap("clear launcher rollback", std::move(cleared).error()));

  auto prepared = prepareLauncherTransaction(root, target, plan);
  if (!prepared) {
    // Nothing has moved: take the metadata copies (and a journal whose write failed after its
    // rename) away again. What a failed removal leaves, the next recovery removes.
    (void)cleanupLauncherTransaction(root);
    return fail(std::move(prepared).error());
  }
  const launcherTransaction& journal = *prepared;

  // Armed: from here every failure goes through the roll-back step.
  const size_t entries = journal.Entries.size();
  std::unordered_set<std::string> madeDirs;
  for (size_t i = 0; i < entries; ++i) {
    const auto& entry = journal.Entries[i];
    if (auto applied =
            applyLauncherTransactionEntry(root, stagingDir, rollbackDir, entry, &madeDirs);
        !applied)
      return rollBackCommit(
          root, journal, i,
          Error::wrap("apply launcher file " + entry.Target, std::move(applied).error()));
    progress.fileComplete(0);
  }
  // Every move durable before the records name the new release.
  if (entries != 0) {
    if (auto synced = fileops::syncFileSystem(root); !synced)
      return rollBackCommit(root, journal, entries, std::move(synced).error());
  }

  if (auto written = writeJSONFile(manifestPath, target); !written)
    return rollBackCommit(
        root, journal, entries,
        Error::wrap("write installed launcher manifest", std::move(written).error()));

  launcherStateFile state;
  state.Version = target.Version;
  state.Endpoint = endpoint;
  state.ManifestSignature = target.Signature.Value;
  for (const auto& f : target.files())
    state.ManagedFiles.push_back(f.Path);
  state.UpdatedAt = std::chrono::system_clock::now();
  state.TransactionID = journal.TransactionID;
  if (auto written = writeJSONFile(statePath, state); !written)
    return rollBackCommit(root, journal, entries,
                          Error::wrap("write launcher state", std::move(written).error()));

  if (auto cleaned = cleanupLauncherTransaction(root); !cleaned)
    return rollBackCommit(root, journal, entries, std::move(cleaned).error());
  return {};
}

}  // namespace sorn::engine
