#pragma once
// Finishing or undoing a commit that a failure or a crash interrupted, from the disk alone.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/journal.h"

namespace sorn::engine {

// Reads the journal; rolls forward (clean-up only) when the commit counts as committed,
// otherwise puts every original back in reverse order, restores both metadata files, flushes
// the file system (the journal is the only way to the originals until they are back for good)
// and cleans up. Without a journal it only removes scratch folders an interrupted run left
// ("staging", "rollback"), which then hold nothing the installation needs. Safe to repeat
// after any interruption. A failure leaves the journal for the next attempt.
Result<void> recoverLauncherTransaction(const std::string& root);

// Undoes a commit that failed in this process, which knows how far it got: the first `applied`
// entries in reverse order, as the recovery does, and of the entry that failed (the one at
// `applied`, if any) only its original, put back if it had been moved aside. Entries never
// reached are left alone, so a file that appeared at one of their targets stays. Then both
// records are restored and the scratch removed.
Result<void> rollBackLauncherTransaction(const std::string& root,
                                         const launcherTransaction& journal, size_t applied);

// "transaction.json" exists as a regular file (a query error counts as not pending).
bool launcherTransactionPending(const std::string& root);
// Both "state.json" and "installed-manifest.json" carry `signature`.
bool launcherTransactionCommitted(const std::string& root, std::string_view signature);
// The test the commit and the recovery use: the signature test, and when the journal has a
// transaction identity, "state.json" must carry that identity too (it is written last).
bool launcherTransactionCommitted(const std::string& root, const launcherTransaction& journal);

// Deletes the journal, then removes "staging" and "rollback". The journal goes first: once
// the outcome is final the scratch folders are garbage, and the next recovery removes any
// that an interruption left behind.
Result<void> cleanupLauncherTransaction(const std::string& root);

// Puts one metadata file back from "metadata" in the rollback folder, by a flushed copy
// renamed over the live file, so the backup stays until the clean-up and a repeated
// roll-back restores it again. A file that did not exist before is removed.
Result<void> restoreLauncherMetadata(const std::string& root, const std::string& rollbackDir,
                                     std::string_view name, bool existed);

}  // namespace sorn::engine
