// The updater's steps (see updater.h for the records and the order).

#include "updater/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "base/text.h"
#include "platform/file_sharing.h"
#include "platform/files.h"
#include "platform/process.h"
#include "selfupdate/files.h"

namespace sorn::updater {

namespace {

using Clock = std::chrono::steady_clock;
using selfupdate::AppliedUpdate;
using selfupdate::beforeFileOp;

constexpr std::string_view kUsage =
    "usage: LauncherUpdater.exe --apply --session=<32 hex digits> --parent-pid=<process id>";

int64_t wholeSeconds(std::chrono::milliseconds d) {
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

// Missing is fine: an interrupted run may have removed it already.
Result<void> removeIfPresent(const std::string& path) {
  if (!platform::exists(path))
    return {};
  SORN_TRY(beforeFileOp("remove", path));
  auto removed = platform::removeFile(path);
  if (!removed && removed.error().is(Errc::NotFound))
    return {};
  return removed;
}

// A flushed copy of `source` that reaches `target` whole, and the digest of what was copied;
// nothing when there is no `source`.
Result<std::optional<selfupdate::FileDigest>> keepCopy(const std::string& source,
                                                       const std::string& target) {
  auto in = platform::File::open(source, platform::File::Mode::Read);
  if (!in) {
    if (in.error().is(Errc::NotFound))
      return std::nullopt;
    return fail(std::move(in).error());
  }
  SORN_TRY(platform::makeDirs(platform::dirName(target)));
  const std::string temp = target + ".new";
  SORN_TRY(beforeFileOp("write", temp));
  selfupdate::FileDigest digest;
  auto copied = [&]() -> Result<void> {
    SORN_ASSIGN(platform::File out,
                platform::File::open(temp, platform::File::Mode::CreateTruncate));
    std::vector<uint8_t> buf(1024 * 1024);
    crypto::Sha256 hash;
    for (;;) {
      SORN_ASSIGN(size_t n, in->read(buf));
      if (n == 0)
        break;
      const std::span<const uint8_t> chunk(buf.data(), n);
      hash.update(chunk);
      digest.size += int64_t(n);
      SORN_TRY(out.writeAll(chunk));
    }
    digest.sha256 = hash.finishHex();
    SORN_TRY(out.sync());
    SORN_TRY(out.close());
    return platform::markExecutable(temp);
  }();
  if (copied)
    copied = selfupdate::ReplaceAtomic(temp, target);
  if (!copied) {
    (void)platform::removeFile(temp);
    return fail(std::move(copied).error());
  }
  return digest;
}

// Which launcher is in place, as far as an applied update is concerned.
enum class InPlace { New, Previous, Missing, Other };

// How an update that got as far as starting the new launcher (or meant to) ends without it.
enum class Outcome {
  Failed,  // started and did not confirm: "failed.json", that version is skipped
  Retry,   // never ran: "retry.json", tried again after a while
};

class Update {
 public:
  Update(const Arguments& args, const Options& options)
      : args_(args),
        options_(options),
        root_(options.gameRoot),
        launcherRoot_(platform::dirName(options.gameRoot)),
        launcher_(selfupdate::LauncherPath(launcherRoot_)),
        job_(selfupdate::JobPath(root_)),
        applied_(selfupdate::AppliedPath(root_)),
        previous_(selfupdate::PreviousPath(root_)),
        candidate_(selfupdate::CandidatePath(root_, selfupdate::kLauncherFileName)) {}

  std::vector<Error> run();

 private:
  void problem(Error e) { problems_.push_back(std::move(e)); }
  void problem(std::string_view prefix, Error e) {
    problems_.push_back(Error::wrap(prefix, std::move(e)));
  }

  bool waitForExit(int64_t pid) const;
  std::optional<selfupdate::Job> readJob();
  std::optional<AppliedUpdate> readApplied();

  void settle(AppliedUpdate a);
  void applyJob(selfupdate::Job job);
  void placeAndStart(AppliedUpdate& a);
  void startWatched(AppliedUpdate& a);
  Result<void> awaitReady(const AppliedUpdate& a, platform::Process* child);
  void succeed();
  void rollBack(AppliedUpdate& a, platform::Process* child, Error why, Outcome outcome);
  void retryLater(const selfupdate::Manifest& m, Error why);

  Result<InPlace> inPlace(const AppliedUpdate& a) const;
  bool markerReady(const AppliedUpdate& a) const;
  bool candidateRuns(int64_t pid) const;
  void endCandidate(const AppliedUpdate& a, platform::Process* child);
  void writeRecord(const std::string& path, const selfupdate::Manifest& m, const Error& why);
  void startLauncher();

  const Arguments args_;
  const Options options_;
  const std::string root_, launcherRoot_, launcher_, job_, applied_, previous_, candidate_;
  std::vector<Error> problems_;
  bool launcherRuns_ = false;  // a launcher this run started still runs
  bool hold_ = false;          // start no launcher on the way out
};

bool Update::waitForExit(int64_t pid) const {
  const auto deadline = Clock::now() + options_.parentTimeout;
  while (platform::processAlive(uint32_t(pid))) {
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(options_.pollInterval);
  }
  return true;
}

std::optional<selfupdate::Job> Update::readJob() {
  selfupdate::Job job;
  if (auto read = selfupdate::ReadJSON(job_, job); !read) {
    // An unreadable job stays: the launcher shows its error at every check until it is gone.
    if (!read.error().is(Errc::NotFound))
      problem("self-update job", std::move(read).error());
    return std::nullopt;
  }
  return job;
}

std::optional<AppliedUpdate> Update::readApplied() {
  AppliedUpdate a;
  auto read = selfupdate::ReadJSON(applied_, a);
  if (read && selfupdate::ValidSession(a.Session))
    return a;
  if (!read && read.error().is(Errc::NotFound))
    return std::nullopt;
  // Only this program writes it, whole; one that cannot be read tells nothing to act on.
  problem("self-update record", read ? Error("session is invalid") : std::move(read).error());
  (void)removeIfPresent(applied_);
  return std::nullopt;
}

std::vector<Error> Update::run() {
  // 1. One updater per game folder, before anything is read.
  const std::string lockPath = selfupdate::LockPath(root_);
  auto made = platform::makeDirs(platform::dirName(lockPath));
  auto lock = made ? platform::FileLock::acquire(lockPath, options_.lockTimeout)
                   : Result<platform::FileLock>(fail(std::move(made).error()));
  if (!lock) {
    problem("self-update lock", std::move(lock).error());
    return std::move(problems_);
  }

  // 2. No file changes, and no launcher starts, while the launcher that handed over runs.
  if (!waitForExit(args_.parentPID)) {
    problem(Error(fmt::format("launcher process {} did not end within {} s", args_.parentPID,
                              wholeSeconds(options_.parentTimeout))));
    return std::move(problems_);
  }

  // 3. An update that an earlier run placed comes first; a job it took over is done with.
  std::optional<selfupdate::Job> job = readJob();
  std::optional<AppliedUpdate> applied = readApplied();
  if (applied && job && equalFold(job->Session, applied->Session)) {
    (void)removeIfPresent(job_);
    job.reset();
  }
  if (applied)
    settle(std::move(*applied));
  else if (!job && problems_.empty())
    problem("self-update job", Error::fromErrno(ENOENT, "open", job_));

  // 4. The job, unless the launcher in place must stay as it is.
  if (job && !hold_)
    applyJob(std::move(*job));

  // 5. The player gets a launcher back.
  if (!hold_ && !launcherRuns_)
    startLauncher();
  return std::move(problems_);
}

void Update::settle(AppliedUpdate a) {
  if (a.Phase == selfupdate::kAppliedFailed)
    return rollBack(a, nullptr, Error(a.Error), Outcome::Failed);
  auto place = inPlace(a);
  if (!place) {
    problem("launcher", std::move(place).error());
    hold_ = true;
    return;
  }
  if (markerReady(a)) {
    // It came up; only the clean-up was left.
    if (*place == InPlace::New)
      return succeed();
  } else if (*place == InPlace::New) {
    // Still running from a start whose updater was ended: watched to its deadline.
    if (a.Phase == selfupdate::kAppliedStarted && candidateRuns(a.CandidatePID)) {
      launcherRuns_ = true;
      auto ready = awaitReady(a, nullptr);
      return ready ? succeed() : rollBack(a, nullptr, std::move(ready).error(), Outcome::Failed);
    }
    // Not started yet, or started with nobody to see how it went: started again, watched.
    return startWatched(a);
  } else if (*place == InPlace::Previous && a.Phase == selfupdate::kAppliedPlacing) {
    return placeAndStart(a);
  } else if (*place == InPlace::Missing) {
    // The player's launcher went; the kept one is all there is.
    return rollBack(a, nullptr, Error("launcher in place is gone"), Outcome::Retry);
  }
  // Another launcher was put in place by someone else: it stays, and the update is over.
  (void)selfupdate::RemoveAppliedUpdate(root_);
}

void Update::applyJob(selfupdate::Job job) {
  // A launcher that resumed the job while this updater waited is its parent now.
  for (int64_t waited = args_.parentPID;
       job.ParentPID != waited && platform::processAlive(uint32_t(job.ParentPID));) {
    waited = job.ParentPID;
    if (!waitForExit(waited)) {
      problem(Error(fmt::format("launcher process {} did not end within {} s", waited,
                                wholeSeconds(options_.parentTimeout))));
      hold_ = true;
      return;
    }
    auto again = readJob();
    if (!again)
      return;
    job = std::move(*again);
  }
  if (!equalFold(job.Session, args_.session)) {
    problem(Error("self-update job belongs to another session"));
    return;
  }
  // Everything is checked before anything is touched.
  if (auto valid = options_.publicKey ? selfupdate::ValidateJob(*options_.publicKey, job)
                                      : Result<void>(fail(options_.keyError));
      !valid)
    return retryLater(job.Manifest, std::move(valid).error());
  if (auto verified = selfupdate::VerifyFile(candidate_, job.Manifest.Launcher); !verified)
    return retryLater(job.Manifest, Error::wrap("candidate launcher", std::move(verified).error()));

  // The launcher in place is kept for a roll-back; with none there is nothing to keep.
  auto kept = keepCopy(launcher_, previous_);
  if (!kept)
    return retryLater(job.Manifest, Error::wrap("keep previous launcher", std::move(kept).error()));
  AppliedUpdate a{
      .Schema = selfupdate::kAppliedUpdateSchema,
      .Session = job.Session,
      .Phase = std::string(selfupdate::kAppliedPlacing),
      .PreviousSize = *kept ? (*kept)->size : 0,
      .PreviousSHA256 = *kept ? (*kept)->sha256 : std::string(),
      .Manifest = job.Manifest,
  };
  if (auto written = selfupdate::WriteJSON(applied_, a); !written)
    return retryLater(job.Manifest, Error::wrap("record update", std::move(written).error()));
  // From here the record is the job; one left beside it is removed by the next run.
  (void)removeIfPresent(job_);
  placeAndStart(a);
}

void Update::placeAndStart(AppliedUpdate& a) {
  if (auto verified = selfupdate::VerifyFile(candidate_, a.Manifest.Launcher); !verified)
    return retryLater(a.Manifest, Error::wrap("candidate launcher", std::move(verified).error()));
  if (auto replaced = platform::retryWhileBusy(
          [&] { return selfupdate::ReplaceAtomic(candidate_, launcher_); }, options_.busyPatience);
      !replaced)
    return retryLater(a.Manifest, Error::wrap("replace launcher", std::move(replaced).error()));
  startWatched(a);
}

void Update::startWatched(AppliedUpdate& a) {
  const auto deadline = std::chrono::system_clock::now() + options_.readyTimeout;
  auto started = platform::spawn({
      .program = launcher_,
      .args = {"--self-update-session=" + a.Session,
               "--launcher-sha256=" + toLowerUnicode(a.Manifest.Launcher.SHA256)},
      .workDir = launcherRoot_,
  });
  if (!started)
    return rollBack(a, nullptr, Error::wrap("start new launcher", std::move(started).error()),
                    Outcome::Retry);
  launcherRuns_ = true;
  a.Phase = std::string(selfupdate::kAppliedStarted);
  a.CandidatePID = started->pid();
  a.Deadline = deadline;
  // For whoever finds the record after a kill; the watch below does not depend on it.
  (void)selfupdate::WriteJSON(applied_, a);
  auto ready = awaitReady(a, &*started);
  if (!ready)
    return rollBack(a, &*started, std::move(ready).error(), Outcome::Failed);
  succeed();
}

Result<void> Update::awaitReady(const AppliedUpdate& a, platform::Process* child) {
  // A start watched from its beginning gets the whole time; an earlier one what is left of it.
  auto limit = options_.readyTimeout;
  if (!child) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        a.Deadline - std::chrono::system_clock::now());
    limit = std::clamp(left, std::chrono::milliseconds(0), limit);
  }
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The exit is looked at before the marker: a launcher that wrote its marker and then
    // ended (a second instance handing over, or a quick close) did come up.
    std::optional<int> exitCode;
    bool ended = false;
    if (child) {
      auto exited = child->tryWait();
      if (!exited)
        return fail(Error::wrap("watch new launcher", std::move(exited).error()));
      exitCode = *exited;
      ended = exitCode.has_value();
    } else {
      ended = !candidateRuns(a.CandidatePID);
    }
    if (markerReady(a))
      return {};
    if (ended)
      return fail(
          exitCode ? fmt::format("new launcher exited with code {} before it was ready", *exitCode)
                   : std::string("new launcher ended before it was ready"));
    if (Clock::now() >= deadline)
      return fail(fmt::format("new launcher was not ready within {} s",
                              wholeSeconds(options_.readyTimeout)));
    std::this_thread::sleep_for(options_.pollInterval);
  }
}

void Update::succeed() {
  // Left-overs of an earlier try do not matter any more.
  (void)removeIfPresent(selfupdate::RetryPath(root_));
  (void)selfupdate::RemoveAppliedUpdate(root_);
}

void Update::rollBack(AppliedUpdate& a, platform::Process* child, Error why, Outcome outcome) {
  endCandidate(a, child);
  problem(why);
  if (outcome == Outcome::Failed && a.Phase != selfupdate::kAppliedFailed) {
    // A kill during the roll-back must not turn into another start of this launcher.
    a.Phase = std::string(selfupdate::kAppliedFailed);
    a.Error = why.text();
    a.CandidatePID = 0;
    if (auto written = selfupdate::WriteJSON(applied_, a); !written)
      problem("record update", std::move(written).error());
  }

  if (a.PreviousSHA256.empty()) {
    // There was no launcher to keep: the new one stays, being all there is, and is not
    // started again now.
    problem(Error("no previous launcher to restore"));
    hold_ = true;
    (void)selfupdate::RemoveAppliedUpdate(root_);
    return;
  }
  auto place = inPlace(a);
  if (!place || *place != InPlace::Previous) {
    const selfupdate::File kept{.Path = "", .Size = a.PreviousSize, .SHA256 = a.PreviousSHA256};
    auto restored = selfupdate::VerifyFile(previous_, kept);
    if (restored)
      restored = platform::retryWhileBusy(
          [&] { return selfupdate::ReplaceAtomic(previous_, launcher_); }, options_.busyPatience);
    if (!restored) {
      // The record stays: the next start of this launcher hands it back to try again.
      problem("restore previous launcher", std::move(restored).error());
      hold_ = true;
      return;
    }
  }
  writeRecord(
      outcome == Outcome::Failed ? selfupdate::FailedPath(root_) : selfupdate::RetryPath(root_),
      a.Manifest, why);
  (void)selfupdate::RemoveAppliedUpdate(root_);
}

// Nothing of the launcher in place changed; the update is tried again after a while.
void Update::retryLater(const selfupdate::Manifest& m, Error why) {
  problem(why);
  writeRecord(selfupdate::RetryPath(root_), m, why);
  if (auto removed = removeIfPresent(job_); !removed) {
    problem("remove job", std::move(removed).error());
    hold_ = true;  // a launcher would hand the job over again at once
  }
  // The record before the copy it names, so that no record ever lacks its previous launcher.
  (void)selfupdate::RemoveAppliedUpdate(root_);
}

void Update::writeRecord(const std::string& path, const selfupdate::Manifest& m, const Error& why) {
  const selfupdate::FailedUpdate record{
      .Schema = selfupdate::kFailedUpdateSchema,
      .SHA256 = toLowerUnicode(m.Launcher.SHA256),
      .Version = m.Version,
      .Error = why.text(),
      .FailedAt = std::chrono::system_clock::now(),
  };
  if (auto written = selfupdate::WriteJSON(path, record); !written) {
    problem("record " + platform::baseName(path), std::move(written).error());
    // Without it the launcher would try the same update again at once, and again.
    hold_ = true;
  }
}

Result<InPlace> Update::inPlace(const AppliedUpdate& a) const {
  auto digest = selfupdate::HashFile(launcher_);
  if (!digest) {
    if (!digest.error().is(Errc::NotFound))
      return fail(std::move(digest).error());
    return a.PreviousSHA256.empty() ? InPlace::Previous : InPlace::Missing;
  }
  const auto is = [&](int64_t size, const std::string& sha256) {
    return digest->size == size && equalFold(digest->sha256, sha256);
  };
  if (is(a.Manifest.Launcher.Size, a.Manifest.Launcher.SHA256))
    return InPlace::New;
  if (!a.PreviousSHA256.empty() && is(a.PreviousSize, a.PreviousSHA256))
    return InPlace::Previous;
  return InPlace::Other;
}

bool Update::markerReady(const AppliedUpdate& a) const {
  selfupdate::ReadyMarker marker;
  return selfupdate::ReadJSON(selfupdate::ReadyPath(root_, a.Session), marker) &&
         equalFold(marker.Session, a.Session) &&
         equalFold(marker.SHA256, a.Manifest.Launcher.SHA256);
}

// The process an earlier run started from the launcher file, if it still runs (and its
// identifier was not given to another program since).
bool Update::candidateRuns(int64_t pid) const {
  if (pid <= 0 || !platform::processAlive(uint32_t(pid)))
    return false;
  auto image = platform::processImagePath(uint32_t(pid));
  return image && platform::samePath(*image, launcher_);
}

void Update::endCandidate(const AppliedUpdate& a, platform::Process* child) {
  launcherRuns_ = false;
  if (child) {
    (void)child->kill();
    (void)child->wait();
    return;
  }
  if (!candidateRuns(a.CandidatePID))
    return;
  (void)platform::Process(int(a.CandidatePID)).kill();
  // Not a child: its end can only be watched for. A file it still holds waits in the restore.
  const auto deadline = Clock::now() + options_.busyPatience;
  while (candidateRuns(a.CandidatePID) && Clock::now() < deadline)
    std::this_thread::sleep_for(options_.pollInterval);
}

void Update::startLauncher() {
  auto started = platform::spawn({.program = launcher_, .workDir = launcherRoot_});
  if (!started)
    problem("start launcher", std::move(started).error());
}

}  // namespace

Result<Arguments> parseArguments(std::span<const std::string> words) {
  constexpr std::string_view kSession = "--session=", kParent = "--parent-pid=";
  Arguments args;
  bool apply = false, session = false, parent = false;
  for (const std::string& w : words) {
    if (w == "--apply" && !apply) {
      apply = true;
    } else if (w.starts_with(kSession) && !session) {
      args.session = w.substr(kSession.size());
      session = selfupdate::ValidSession(args.session);
      if (!session)
        return fail(std::string(kUsage));
    } else if (w.starts_with(kParent) && !parent) {
      const std::string digits = w.substr(kParent.size());
      if (digits.empty() || digits.size() > 18 ||
          digits.find_first_not_of("0123456789") != std::string::npos)
        return fail(std::string(kUsage));
      args.parentPID = std::stoll(digits);
      parent = args.parentPID > 0;
      if (!parent)
        return fail(std::string(kUsage));
    } else {
      return fail(std::string(kUsage));
    }
  }
  if (!apply || !session || !parent)
    return fail(std::string(kUsage));
  return args;
}

std::vector<Error> run(const Arguments& args, const Options& options) {
  return Update(args, options).run();
}

int main(std::span<const std::string> words, Options options) {
  auto print = [](const Error& e) {
    // One line per problem, whatever line breaks a platform text carries.
    std::string line = e.text();
    for (char& c : line)
      if (c == '\n' || c == '\r')
        c = ' ';
    std::fprintf(stderr, "LauncherUpdater: %s\n", line.c_str());
  };
  auto args = parseArguments(words);
  if (!args) {
    print(args.error());
    return 2;
  }
  std::vector<Error> problems = run(*args, options);
  for (const Error& e : problems)
    print(e);
  return problems.empty() ? 0 : 1;
}

}  // namespace sorn::updater
