#pragma once
// The journalled commit: a verified staging folder and a plan become the installed release.
// Game files move only by rename; the journal is on disk before the first move, so a failure
// or a crash at any point is finished or undone by the recovery (engine/recovery.h). What a
// record vouches for is flushed before it, so a power cut is survived too: the staged files'
// data, the metadata copies and the folders for the originals before the journal (one flush of
// the file system), every move before the records that name the new release.
// Runs on the caller's thread, starts no other, and does not look at cancellation.

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "engine/journal.h"
#include "engine/plan.h"
#include "engine/progress.h"
#include "release/manifest.h"

namespace sorn::engine {

// `stagingDir` is the staging folder, or empty for a plan without Changed and Defaults.
// Callers run the recovery first (no journal pending) and verify the staged files. Reports
// `fileComplete(0)` per applied entry. Success means the target release is recorded and its
// files are in place; on failure the root is as before the commit, or, if the roll-back
// failed too ("<error>; rollback failed: <error>"), the journal stays for the next recovery.
Result<void> commitLauncherFiles(ProgressSink& progress, const std::string& root,
                                 const std::string& endpoint, const std::string& stagingDir,
                                 const release::launcherManifest& target,
                                 const launcherUpdatePlan& plan);

Result<launcherTransactionEntry> makeLauncherTransactionEntry(const std::string& root,
                                                              std::string_view target,
                                                              std::string_view stage,
                                                              std::string_view action);
// `madeDirs`, when given, remembers the folders already made, so a batch makes each once.
Result<void> applyLauncherTransactionEntry(const std::string& root, const std::string& stagingDir,
                                           const std::string& rollbackDir,
                                           const launcherTransactionEntry& entry,
                                           std::unordered_set<std::string>* madeDirs = nullptr);
// Copies the live metadata file to the backup path and flushes the copy; false (no error)
// when the live file does not exist.
Result<bool> backupLauncherMetadata(const std::string& livePath, const std::string& backupPath);

}  // namespace sorn::engine
