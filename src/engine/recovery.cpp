#include "engine/recovery.h"

#include <algorithm>

#include "engine/fileops.h"
#include "engine/metadata.h"
#include "platform/files.h"

namespace sorn::engine {
namespace {

// Scratch an interrupted run may leave once no journal refers to it: the two folders and the
// temporary files of the records.
Result<void> removeScratch(const std::string& root) {
  SORN_TRY(fileops::removeTree(launcherControlPath(root, {kStagingName})));
  SORN_TRY(fileops::removeTree(launcherControlPath(root, {kRollbackName})));
  for (auto name : {kTransactionName, kLauncherStateName, kInstalledManifestName}) {
    const std::string temp = launcherControlPath(root, {name}) + std::string(kLauncherTempSuffix);
    if (!platform::exists(temp))
      continue;
    if (auto removed = fileops::remove(temp); !removed && !removed.error().is(Errc::NotFound))
      return removed;
  }
  return {};
}

struct SignatureCheck {
  bool committed = false;
  launcherStateFile state;
};

SignatureCheck checkSignatures(const std::string& root, std::string_view signature) {
  SignatureCheck check;
  auto state = readInstallState(root);
  if (!state || state->ManifestSignature != signature)
    return check;
  auto manifest = readInstalledLauncherManifest(root);
  if (!manifest || manifest->Signature.Value != signature)
    return check;
  check.committed = true;
  check.state = std::move(*state);
  return check;
}

}  // namespace

bool launcherTransactionPending(const std::string& root) {
  auto info =
      platform::stat(launcherControlPath(root, {kTransactionName}), platform::Follow::Links);
  return info && info->kind == platform::FileKind::File;
}

bool launcherTransactionCommitted(const std::string& root, std::string_view signature) {
  return checkSignatures(root, signature).committed;
}

bool launcherTransactionCommitted(const std::string& root, const launcherTransaction& journal) {
  auto check = checkSignatures(root, journal.TargetManifestSignature);
  // The state is written last and carries the commit's identity: without that identity a
  // repair, whose signature was recorded before it began, would look finished from the start.
  return check.committed &&
         (journal.TransactionID.empty() || check.state.TransactionID == journal.TransactionID);
}

Result<void> cleanupLauncherTransaction(const std::string& root) {
  const std::string journal = launcherControlPath(root, {kTransactionName});
  if (auto removed = fileops::remove(journal); !removed) {
    if (!removed.error().is(Errc::NotFound))
      return removed;
  } else {
    SORN_TRY(fileops::syncDirectory(launcherControlPath(root)));
  }
  return removeScratch(root);
}

Result<void> restoreLauncherMetadata(const std::string& root, const std::string& rollbackDir,
                                     std::string_view name, bool existed) {
  const std::string live = launcherControlPath(root, {name});
  const std::string backup =
      platform::joinPath(platform::joinPath(rollbackDir, kRollbackMetadataName), name);
  if (!existed)
    return removeLauncherFile(live);
  if (!platform::stat(backup, platform::Follow::Links))
    return fail("launcher metadata backup is missing: " + std::string(name));
  auto info = platform::stat(live, platform::Follow::Links);
  if (info && info->kind != platform::FileKind::File)
    return fail("refusing to remove non-file launcher path: " + live);
  if (!info && !info.error().is(Errc::NotFound))
    return fail(std::move(info).error());
  // Copied, not moved, so that a roll-back cut short after this point finds the backup again.
  SORN_ASSIGN(auto bytes, fileops::readWhole(backup));
  const std::string temp = live + std::string(kLauncherTempSuffix);
  SORN_TRY(fileops::writeWhole(temp, bytes));
  if (auto renamed = fileops::rename(temp, live); !renamed) {
    (void)fileops::remove(temp);
    return renamed;
  }
  return fileops::syncDirectory(platform::dirName(live));
}

namespace {

// Puts the original of `entry` back if it lies in the rollback folder; with `removeNew`, an
// entry without original has whatever regular file lies at its target removed.
Result<void> undoEntry(const std::string& root, const std::string& filesDir,
                       const launcherTransactionEntry& entry, bool removeNew) {
  const std::string live = platform::nativeJoin(root, entry.Target);
  if (!entry.HadOriginal)
    return removeNew ? removeLauncherFile(live) : Result<void>{};
  const std::string backup = platform::nativeJoin(filesDir, entry.Target);
  auto info = platform::stat(backup, platform::Follow::NoLinks);
  if (!info) {
    if (info.error().is(Errc::NotFound))
      return {};  // never moved aside, or already put back
    return fail(std::move(info).error());
  }
  SORN_TRY(removeLauncherFile(live));
  SORN_TRY(fileops::makeDirs(platform::dirName(live)));
  return fileops::rename(backup, live);
}

// Entries [0, applied) are undone in reverse order; the one at `applied`, if any, failed.
Result<void> rollBack(const std::string& root, const launcherTransaction& journal, size_t applied) {
  const std::string rollbackDir = launcherControlPath(root, {kRollbackName});
  const std::string filesDir = platform::joinPath(rollbackDir, kRollbackFilesName);
  if (applied < journal.Entries.size())
    SORN_TRY(undoEntry(root, filesDir, journal.Entries[applied], false));
  for (size_t i = applied; i-- > 0;) {
    const auto& entry = journal.Entries[i];
    if (!validLauncherTransactionEntry(entry))
      return fail("launcher recovery journal contains an invalid entry: " + entry.Target);
    SORN_TRY(undoEntry(root, filesDir, entry, true));
  }
  SORN_TRY(
      restoreLauncherMetadata(root, rollbackDir, kLauncherStateName, journal.PreviousStateExisted));
  SORN_TRY(restoreLauncherMetadata(root, rollbackDir, kInstalledManifestName,
                                   journal.PreviousManifestExisted));
  // The originals must be back for good before the journal that finds them goes.
  SORN_TRY(fileops::syncFileSystem(root));
  return cleanupLauncherTransaction(root);
}

}  // namespace

Result<void> rollBackLauncherTransaction(const std::string& root,
                                         const launcherTransaction& journal, size_t applied) {
  return rollBack(root, journal, std::min(applied, journal.Entries.size()));
}

Result<void> recoverLauncherTransaction(const std::string& root) {
  launcherTransaction journal;
  if (auto read = readJSONFile(launcherControlPath(root, {kTransactionName}), journal); !read) {
    if (read.error().is(Errc::NotFound))
      return removeScratch(root);
    return fail(Error::wrap("read launcher recovery journal", std::move(read).error()));
  }
  if (!validLauncherTransaction(journal))
    return fail("launcher recovery journal is invalid");
  if (launcherTransactionCommitted(root, journal))
    return cleanupLauncherTransaction(root);
  // Which entries a crashed commit applied is unknown: every one is undone.
  return rollBack(root, journal, journal.Entries.size());
}

}  // namespace sorn::engine
