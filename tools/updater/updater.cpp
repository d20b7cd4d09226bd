// The updater's steps (see updater.h for the order and the records).

#include "updater/updater.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "selfupdate/files.h"

namespace sorn::updater {

namespace {

using Clock = std::chrono::steady_clock;
using selfupdate::beforeFileOp;

constexpr std::string_view kUsage =
    "usage: LauncherUpdater.exe --apply --session=<32 hex digits> --parent-pid=<process id>";

// Missing is fine: an interrupted run may have removed it already.
Result<void> removeIfPresent(const std::string& path) {
  if (!platform::exists(path))
    return {};
  beforeFileOp("remove", path);
  auto removed = platform::removeFile(path);
  if (!removed && removed.error().is(Errc::NotFound))
    return {};
  return removed;
}

Result<void> removeTreeIfPresent(const std::string& path) {
  if (!platform::exists(path))
    return {};
  beforeFileOp("remove", path);
  return platform::removeTree(path);
}

// A flushed copy that reaches `target` whole, by ReplaceAtomic.
Result<void> copyDurably(const std::string& source, const std::string& target) {
  SORN_TRY(platform::makeDirs(platform::dirName(target)));
  const std::string temp = target + ".new";
  beforeFileOp("write", temp);
  auto copied = [&]() -> Result<void> {
    SORN_ASSIGN(platform::File in, platform::File::open(source, platform::File::Mode::Read));
    SORN_ASSIGN(platform::File out,
                platform::File::open(temp, platform::File::Mode::CreateTruncate));
    std::vector<uint8_t> buf(1024 * 1024);
    for (;;) {
      SORN_ASSIGN(size_t n, in.read(buf));
      if (n == 0)
        break;
      SORN_TRY(out.writeAll(std::span<const uint8_t>(buf.data(), n)));
    }
    SORN_TRY(out.sync());
    SORN_TRY(out.close());
    return platform::markExecutable(temp);
  }();
  if (copied)
    copied = selfupdate::ReplaceAtomic(temp, target);
  if (!copied)
    (void)platform::removeFile(temp);
  return copied;
}

class Update {
 public:
  Update(const Arguments& args, const Options& options)
      : args_(args),
        options_(options),
        launcherRoot_(platform::dirName(options.gameRoot)),
        launcher_(selfupdate::LauncherPath(launcherRoot_)),
        job_(selfupdate::JobPath(options.gameRoot)),
        applied_(appliedPath(options.gameRoot)),
        previous_(previousPath(options.gameRoot)),
        candidate_(selfupdate::CandidatePath(options.gameRoot, selfupdate::kLauncherFileName)) {}

  std::vector<Error> run();

 private:
  void problem(Error e) { problems_.push_back(std::move(e)); }
  void problem(const std::string& prefix, Error e) {
    problems_.push_back(Error::wrap(prefix, std::move(e)));
  }

  bool parentEnded();
  void startLauncher(std::vector<std::string> words);
  std::vector<Error> finishWithoutJob();
  std::vector<Error> abandon(const selfupdate::Job& job, bool parentEnded);
  std::vector<Error> rollBack(selfupdate::Job& job, std::optional<platform::Process> candidate,
                              Error why);
  void recordFailure(const selfupdate::Job& job, const Error& why);
  void removeStaleRecord(const std::string& session);
  std::string readyPath(const std::string& session) const {
    return selfupdate::ReadyPath(options_.gameRoot, session);
  }
  bool markerReady(const selfupdate::Job& job) const;
  Result<void> awaitReady(const selfupdate::Job& job, platform::Process& candidate);

  const Arguments args_;
  const Options options_;
  const std::string launcherRoot_, launcher_, job_, applied_, previous_, candidate_;
  std::vector<Error> problems_;
};

bool Update::parentEnded() {
  const auto deadline = Clock::now() + options_.parentTimeout;
  const auto pid = uint32_t(args_.parentPID);
  while (platform::processAlive(pid)) {
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(options_.pollInterval);
  }
  return true;
}

void Update::startLauncher(std::vector<std::string> words) {
  auto started =
      platform::spawn({.program = launcher_, .args = std::move(words), .workDir = launcherRoot_});
  if (!started)
    problem("start launcher", std::move(started).error());
}

// Nothing of this job is ours to change; the player still gets a launcher back.
std::vector<Error> Update::finishWithoutJob() {
  if (!parentEnded()) {
    problem(Error(fmt::format("launcher process {} did not end", args_.parentPID)));
    return std::move(problems_);
  }
  startLauncher({});
  return std::move(problems_);
}

void Update::recordFailure(const selfupdate::Job& job, const Error& why) {
  const selfupdate::FailedUpdate failed{
      .Schema = selfupdate::kFailedUpdateSchema,
      .SHA256 = toLowerUnicode(job.Manifest.Launcher.SHA256),
      .Version = job.Manifest.Version,
      .Error = why.text(),
      .FailedAt = std::chrono::system_clock::now(),
  };
  if (auto written = selfupdate::WriteJSON(selfupdate::FailedPath(options_.gameRoot), failed);
      !written)
    problem("record failed update", std::move(written).error());
}

// A job that cannot be applied is recorded as failed and removed, so that no launcher check
// hands it over again and again; the launcher in place stays.
std::vector<Error> Update::abandon(const selfupdate::Job& job, bool parentEnded) {
  recordFailure(job, problems_.back());
  if (auto removed = removeIfPresent(job_); !removed)
    problem("remove job", std::move(removed).error());
  (void)removeTreeIfPresent(platform::dirName(candidate_));
  if (parentEnded)
    startLauncher({});
  return std::move(problems_);
}

std::vector<Error> Update::rollBack(selfupdate::Job& job,
                                    std::optional<platform::Process> candidate, Error why) {
  if (candidate) {
    (void)candidate->kill();
    (void)candidate->wait();
  }
  problem(why);
  if (platform::exists(previous_)) {
    if (auto restored = selfupdate::ReplaceAtomic(previous_, launcher_); !restored)
      problem("restore previous launcher", std::move(restored).error());
  } else {
    problem(Error("no previous launcher to restore"));
  }
  recordFailure(job, why);
  (void)removeIfPresent(readyPath(job.Session));
  (void)removeTreeIfPresent(platform::dirName(candidate_));
  (void)removeIfPresent(job_);
  (void)removeIfPresent(applied_);
  startLauncher({});
  return std::move(problems_);
}

// The record of an earlier run whose updater was ended while it waited: the launcher it
// started is in place and nobody watches it any more.
void Update::removeStaleRecord(const std::string& session) {
  selfupdate::Job stale;
  if (selfupdate::ReadJSON(applied_, stale) && !equalFold(stale.Session, session) &&
      selfupdate::ValidSession(stale.Session))
    (void)removeIfPresent(readyPath(stale.Session));
  (void)removeIfPresent(applied_);
}

bool Update::markerReady(const selfupdate::Job& job) const {
  selfupdate::ReadyMarker marker;
  return selfupdate::ReadJSON(readyPath(job.Session), marker) &&
         equalFold(marker.Session, job.Session) &&
         equalFold(marker.SHA256, job.Manifest.Launcher.SHA256);
}

Result<void> Update::awaitReady(const selfupdate::Job& job, platform::Process& candidate) {
  const auto deadline = Clock::now() + options_.readyTimeout;
  for (;;) {
    // The exit is looked at before the marker: a launcher that wrote its marker and then
    // ended (a second instance handing over, or a quick close) did come up.
    auto exited = candidate.tryWait();
    if (markerReady(job))
      return {};
    if (!exited)
      return fail(Error::wrap("watch new launcher", std::move(exited).error()));
    if (*exited)
      return fail(fmt::format("new launcher exited with code {} before it was ready", **exited));
    if (Clock::now() >= deadline)
      return fail(
          fmt::format("new launcher was not ready within {} s",
                      std::chrono::ceil<std::chrono::seconds>(options_.readyTimeout).count()));
    std::this_thread::sleep_for(options_.pollInterval);
  }
}

std::vector<Error> Update::run() {
  // 1. Everything is checked before anything is touched.
  selfupdate::Job job;
  if (auto read = selfupdate::ReadJSON(job_, job); !read) {
    problem("self-update job", std::move(read).error());
    return finishWithoutJob();
  }
  if (!equalFold(job.Session, args_.session)) {
    problem(Error("self-update job belongs to another session"));
    return finishWithoutJob();
  }
  if (auto valid = options_.publicKey ? selfupdate::ValidateJob(*options_.publicKey, job)
                                      : Result<void>(fail(options_.keyError));
      !valid) {
    problem(std::move(valid).error());
    return abandon(job, parentEnded());
  }
  const selfupdate::File& published = job.Manifest.Launcher;
  // An earlier run may have put the candidate in place already.
  const bool inPlace = selfupdate::VerifyFile(launcher_, published).has_value();
  if (!inPlace) {
    if (auto verified = selfupdate::VerifyFile(candidate_, published); !verified) {
      problem("candidate launcher", std::move(verified).error());
      return abandon(job, parentEnded());
    }
  }

  // 2. The launcher file may be replaced, and a launcher started, only once the old one ended.
  if (!parentEnded()) {
    problem(Error(
        fmt::format("launcher process {} did not end within {} s", args_.parentPID,
                    std::chrono::ceil<std::chrono::seconds>(options_.parentTimeout).count())));
    return abandon(job, false);
  }
  removeStaleRecord(job.Session);

  // 3. The previous launcher is kept, then the candidate moved over it in one step.
  if (!inPlace) {
    if (auto kept = copyDurably(launcher_, previous_); !kept) {
      problem("keep previous launcher", std::move(kept).error());
      return abandon(job, true);
    }
    if (auto replaced = selfupdate::ReplaceAtomic(candidate_, launcher_); !replaced) {
      problem("replace launcher", std::move(replaced).error());
      return abandon(job, true);
    }
  }
  if (job.Phase == selfupdate::kPhaseStaged) {
    job.Phase = std::string(selfupdate::kPhaseReplaced);
    if (auto written = selfupdate::WriteJSON(job_, job); !written)
      return rollBack(job, std::nullopt, Error::wrap("record phase", std::move(written).error()));
  }

  // 4. Out of the new launcher's sight: its first check must not resume this job.
  (void)removeIfPresent(readyPath(job.Session));
  job.Phase = std::string(selfupdate::kPhaseAwaitingReady);
  if (auto written = selfupdate::WriteJSON(job_, job); !written)
    return rollBack(job, std::nullopt, Error::wrap("record phase", std::move(written).error()));
  if (auto moved = selfupdate::ReplaceAtomic(job_, applied_); !moved)
    return rollBack(job, std::nullopt, Error::wrap("take over job", std::move(moved).error()));

  // 5. The new launcher, told which session to confirm.
  auto started = platform::spawn({
      .program = launcher_,
      .args = {"--self-update-session=" + job.Session,
               "--launcher-sha256=" + toLowerUnicode(published.SHA256)},
      .workDir = launcherRoot_,
  });
  if (!started)
    return rollBack(job, std::nullopt,
                    Error::wrap("start new launcher", std::move(started).error()));
  job.CandidatePID = started->pid();
  // Only a record for whoever looks; the watch below does not depend on it.
  (void)selfupdate::WriteJSON(applied_, job);

  // 6. Ready, or back to the previous launcher.
  if (auto ready = awaitReady(job, *started); !ready)
    return rollBack(job, *started, std::move(ready).error());
  (void)removeIfPresent(readyPath(job.Session));
  (void)removeIfPresent(previous_);
  (void)removeTreeIfPresent(platform::dirName(candidate_));
  (void)removeIfPresent(applied_);
  return std::move(problems_);
}

}  // namespace

std::string appliedPath(const std::string& gameRoot) {
  return platform::joinPath(selfupdate::Root(gameRoot), "applied.json");
}

std::string previousPath(const std::string& gameRoot) {
  return platform::joinPath(platform::joinPath(selfupdate::Root(gameRoot), "previous"),
                            selfupdate::kLauncherFileName);
}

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
