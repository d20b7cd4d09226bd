#pragma once
// LauncherUpdater.exe: puts a new launcher, staged by the old one, in place while no launcher
// runs, starts it, and takes the old one back when the new one does not come up.
//
// The launcher hands over through files in the self-update folder of the game folder (the
// updater's own folder): "job.json" (phase "staged") and the verified candidate
// "candidate/Sorn-MMO.exe". Then:
//
//   1. The job is read and checked under the build's key and against --session=, and the
//      candidate verified against the job's manifest, before anything is touched.
//   2. The launcher process --parent-pid= must end (bounded wait).
//   3. The current launcher is copied, flushed, to "previous/Sorn-MMO.exe"; the candidate is
//      moved over the launcher (ReplaceAtomic); the job records phase "replaced".
//   4. The job records "awaiting-ready" and is moved to the updater's own record
//      "applied.json", out of sight of the new launcher, whose first update check would
//      otherwise resume the job and restart itself.
//   5. The new launcher is started from the launcher folder with "--self-update-session=" and
//      "--launcher-sha256="; its process identifier is recorded in "applied.json".
//   6. Ready marker within the time limit: the marker, the previous launcher, the candidate
//      folder and "applied.json" are removed. The launcher exits first, or no marker comes in
//      time (the launcher is then ended): the previous launcher is moved back, "failed.json"
//      names the failed launcher, the records go, and the previous launcher is started.
//
// Every step can be interrupted: the launcher file is only ever changed by one atomic move,
// and until step 4 the job stays in "job.json", so the next launcher check resumes it; the
// updater then works out from the files on disk how far the earlier run came.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace sorn::updater {

struct Arguments {
  std::string session;
  int64_t parentPID = 0;
};

// Exactly "--apply", "--session=<32 hex digits>" and "--parent-pid=<decimal above 0>", in any
// order.
Result<Arguments> parseArguments(std::span<const std::string> words);

struct Options {
  std::string gameRoot;  // the folder of the updater; the launcher folder is its parent
  // The build's key; without one every job is refused with keyError.
  std::optional<crypto::PublicKey> publicKey;
  Error keyError{"no public key"};
  std::chrono::milliseconds parentTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds readyTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds pollInterval{100};
};

// The updater's own record while it waits for the new launcher (a job in phase
// "awaiting-ready").
std::string appliedPath(const std::string& gameRoot);
// The launcher kept for a roll-back.
std::string previousPath(const std::string& gameRoot);

// Runs the update; gives every problem met (empty when the new launcher came up). A launcher
// is started on every way out, unless the parent launcher never ended.
std::vector<Error> run(const Arguments& args, const Options& options);

// The whole program once the key is known: problems go to standard error, one line each.
// Exit codes: 0 success, 1 the update was not applied, 2 a wrong command line.
int main(std::span<const std::string> words, Options options);

}  // namespace sorn::updater
