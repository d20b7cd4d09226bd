#pragma once
// LauncherUpdater.exe: puts a new launcher, staged by the old one, in place while no launcher
// runs, starts it, and takes the old one back when the new one does not come up.
//
// The updater is a small state machine whose states are files in the self-update folder of
// the game folder (the updater's own folder), so that whoever starts next can tell from the
// disk alone what was in flight and finish or undo it:
//
//   "job.json" (from the launcher)  a checked candidate waits to be put in place
//   "applied.json", phase placing   the previous launcher is kept in "previous"; the launcher
//                                   in place is the previous one or, once moved, the new one
//   "applied.json", phase started   the new launcher runs and has until the deadline to write
//                                   its ready marker
//   "applied.json", phase failed    it did not come up; the previous one is being put back
//   "failed.json"                   a started launcher did not confirm: the launcher skips
//                                   that version until another one is published
//   "retry.json"                    an update that could not be applied for a reason that
//                                   may pass (a busy file, a candidate gone, a disk error):
//                                   the launcher tries again after a while
//
// A run:
//   1. "updater.lock" is taken before anything is read: one updater per game folder. A second
//      one waits for the first, then reads everything afresh.
//   2. The launcher process --parent-pid= must end (bounded wait); one still running leaves
//      everything as it is, the job included.
//   3. An "applied.json" left by an interrupted run is settled first: a ready marker of its
//      session means the new launcher came up (clean up); a new launcher in place without one
//      is started again under watch, unless the one started earlier still runs, which is then
//      watched until its deadline; phase failed goes on putting the previous one back.
//   4. The job ("job.json", --session=) is read again now that its parent has ended (a
//      launcher that resumed it meanwhile is then waited for too), checked under the build's
//      key, and its candidate verified. The launcher in place is copied, flushed, to
//      "previous" (nothing when there is none), "applied.json" is written and the job removed;
//      then the candidate is moved over the launcher and the new launcher started with
//      "--self-update-session=" and "--launcher-sha256=".
//   5. Ready marker within the time limit: the records, the previous launcher and the folders
//      left empty are removed. The launcher exits first, or no marker comes in time (it is then
//      ended): the previous launcher is moved back, "failed.json" names the failed one, and the
//      previous one is started. Any failure before the new launcher ran leaves the launcher in
//      place as it was and writes "retry.json" instead.
//
// The launcher file is only ever changed by one atomic move, retried for a short while when
// another process still holds the file. Every step can be interrupted and repeated. A launcher
// that finds an unconfirmed new launcher in place when it starts hands it back to the updater
// (backend::resumeAppliedUpdate), so that a kill at any point ends, at the next start, in a
// launcher that starts: the new one confirmed, or the previous one back.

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
  // How long a launcher file that another process holds is tried again.
  std::chrono::milliseconds busyPatience{std::chrono::seconds(10)};
  // How long another updater's run is waited for.
  std::chrono::milliseconds lockTimeout{std::chrono::minutes(5)};
  std::chrono::milliseconds pollInterval{100};
};

// Runs the update; gives every problem met (empty when everything went as planned). A launcher
// is started on every way out (the new one under watch, or the one in place), except when the
// parent launcher never ended, another updater kept the lock, or the launcher in place is a new
// one that did not confirm and could not be taken back (its next start retries that).
std::vector<Error> run(const Arguments& args, const Options& options);

// The whole program once the key is known: problems go to standard error, one line each.
// Exit codes: 0 success, 1 the update was not applied, 2 a wrong command line.
int main(std::span<const std::string> words, Options options);

}  // namespace sorn::updater
