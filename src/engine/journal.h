#pragma once
// The commit journal "transaction.json" and the rollback folder it refers to, shared by the
// commit and the recovery.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace sorn::engine {

inline constexpr int64_t kLauncherTransactionSchema = 1;
inline constexpr std::string_view kLauncherActionReplace = "replace";
inline constexpr std::string_view kLauncherActionRemove = "remove";
// Inside the rollback folder: moved-aside originals, and the metadata copies.
inline constexpr std::string_view kRollbackFilesName = "files";
inline constexpr std::string_view kRollbackMetadataName = "metadata";

struct launcherTransactionEntry {
  std::string Target;  // relative path in the root, "/"-separated
  std::string Stage;   // relative path below the staging folder; empty for "remove"
  std::string Action;  // "replace" or "remove"
  bool HadOriginal = false;

  bool operator==(const launcherTransactionEntry&) const = default;
};

struct launcherTransaction {
  int64_t Schema = kLauncherTransactionSchema;
  std::string TargetManifestSignature;
  bool PreviousStateExisted = false;
  bool PreviousManifestExisted = false;
  std::vector<launcherTransactionEntry> Entries;  // written as null when empty
  // "transactionId": a random identity of this commit, written into "state.json" by the
  // commit's state write. With it the recovery can tell a finished commit from an unfinished
  // one even when the target signature was already recorded before the commit (a repair).
  // Empty in journals of older writers, which fall back to the signature test alone.
  std::string TransactionID;

  bool operator==(const launcherTransaction&) const = default;
};

Result<void> decodeJSON(json::Element e, launcherTransaction& out);
void encodeJSON(json::Writer& w, const launcherTransaction& t);

// Schema 1 and a target signature.
bool validLauncherTransaction(const launcherTransaction& t);
// Safe target, empty or safe stage, known action.
bool validLauncherTransactionEntry(const launcherTransactionEntry& e);

}  // namespace sorn::engine
