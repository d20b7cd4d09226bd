#pragma once
// What the crash tests share: the commits they cut short (an update, a repair, a fresh install
// and a release that changes only the records), a copy of the installation before each, fault
// injection through the file-operation seam, another process to run work in, and the check that
// a root holds exactly the previous installation or exactly the new one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/commit.h"
#include "engine/engine_fixture.h"
#include "engine/fileops.h"
#include "engine/recovery.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace sorn::engine::crashtest {

using namespace sorn::engine::testing;
using sorn::testing::TempDir;
using sorn::testing::writeFile;

inline constexpr const char* kEndpoint = "https://updates.example.test/launcher/v1";
inline constexpr int kKilled = 86;
inline constexpr int kSucceeded = 20;
inline constexpr int kFailed = 21;

// Thousands of commits: on tmpfs their flushes cost nothing, and what a crash leaves behind is
// worked out from the operations, not from the file system.
[[maybe_unused]] inline const bool kOnTmpfs = [] {
#ifdef _WIN32
  // Under Wine drive Z: is the Linux root; a real Windows has no such folder.
  const char* shm = "Z:\\dev\\shm";
#else
  const char* shm = "/dev/shm";
#endif
  if (access(shm, W_OK) == 0)
    sorn::testing::setEnvironment(sorn::testing::kTempFolderVariable, shm);
  return true;
}();

// Faults by the position of a mutating operation, counted from 1; 0 is never.
struct FaultPlan {
  int failAt = 0;
  bool failFromThenOn = false;
  int exitAt = 0;
};

class FaultInjector {
 public:
  explicit FaultInjector(FaultPlan plan = {}) : plan_(plan) {}
  // The kinds of the mutating operations so far, in the order they began.
  std::vector<FileOp> kinds() const {
    std::lock_guard lock(mutex_);
    return kinds_;
  }

 private:
  Result<void> before(FileOp op, const std::string&) {
    if (!isMutating(op))
      return {};
    int n = 0;
    {
      std::lock_guard lock(mutex_);  // downloads perform operations on several threads
      kinds_.push_back(op);
      n = int(kinds_.size());
    }
    if (n == plan_.exitAt)
      _exit(kKilled);
    if (plan_.failAt != 0 && (n == plan_.failAt || (plan_.failFromThenOn && n > plan_.failAt)))
      return fail(Error("injected fault at operation " + std::to_string(n)));
    return {};
  }

  FaultPlan plan_;
  mutable std::mutex mutex_;
  std::vector<FileOp> kinds_;
  ScopedFileOpHook hook_{[this](FileOp op, const std::string& path) { return before(op, path); }};
};

class NullSink : public ProgressSink {
 public:
  void beginProgress(std::string_view, std::string_view, int64_t, int64_t, Cancellable) override {}
  void fileComplete(int64_t) override {}
};

// Where a sweep over a run of mutating operations (`kinds`, in order) cuts: positions counted
// from 1, after the first `skip` operations of the run. Every one where a child is a fork.
// Windows has no fork: each child is a new start of the test program, a quarter to half a
// second under Wine, where the sweeps of every position would take half an hour; there each
// kind of operation is cut at its first and its last place, so that every Win32 file call is
// cut before and after the run's own changes, and the POSIX build sweeps every position of the
// same engine code.
inline std::vector<int> cutPositions(const std::vector<FileOp>& kinds, int skip = 0) {
  std::vector<int> at;
#ifdef _WIN32
  std::map<FileOp, std::pair<int, int>> places;  // first and last
  for (int i = skip; i < int(kinds.size()); ++i) {
    auto [place, added] = places.try_emplace(kinds[size_t(i)], i + 1, i + 1);
    place->second.second = i + 1;
  }
  std::set<int> chosen;
  for (const auto& [kind, place] : places)
    chosen.insert({place.first, place.second});
  at.assign(chosen.begin(), chosen.end());
#else
  for (int i = skip; i < int(kinds.size()); ++i)
    at.push_back(i + 1);
#endif
  return at;
}

// Work for another process: what to do (each fixture names its own), on which folder, and
// anything else it needs in one line.
struct ChildWork {
  std::string kind;
  std::string path;
  std::string detail;
};
// A fixture's work by name.
using WorkRunner = std::function<Result<void>(const ChildWork&)>;

// Runs `work` under `plan` in another process; gives kKilled, kSucceeded or kFailed (-1 when
// it could not run or ended otherwise), so that nothing of the work survives in this process's
// memory. POSIX forks (crash_child_posix.cpp). Windows has no fork: this test program is
// started again on the current test alone, with the work in an environment variable, and the
// fixture's SetUp hands it to serveChildWork() (crash_child_win.cpp).
int inChild(FaultPlan plan, const ChildWork& work, const WorkRunner& run);

// Does `work` under `plan` and ends the process with kSucceeded or kFailed (kKilled where the
// plan says).
[[noreturn]] inline void doChildWork(FaultPlan plan, const ChildWork& work, const WorkRunner& run) {
  bool ok = false;
  {
    FaultInjector faults(plan);
    ok = run(work).has_value();
  }
  _exit(ok ? kSucceeded : kFailed);
}

inline constexpr const char* kChildWorkVariable = "SORN_CRASH_CHILD_WORK";

inline std::string encodeChildWork(FaultPlan plan, const ChildWork& work) {
  return std::to_string(plan.failAt) + " " + std::to_string(int(plan.failFromThenOn)) + " " +
         std::to_string(plan.exitAt) + "\n" + work.kind + "\n" + work.path + "\n" + work.detail;
}

// In a process that inChild() started to do work: does it and ends the process. Anywhere else
// returns at once. Each fixture calls it in its SetUp, as soon as it can do its work.
inline void serveChildWork(const WorkRunner& run) {
  const auto text = sorn::testing::environment(kChildWorkVariable);
  if (!text)
    return;
  FaultPlan plan;
  int fromThenOn = 0;
  ChildWork work;
  std::istringstream in(*text);
  in >> plan.failAt >> fromThenOn >> plan.exitAt;
  in.ignore(1);
  plan.failFromThenOn = fromThenOn != 0;
  std::getline(in, work.kind);
  std::getline(in, work.path);
  std::getline(in, work.detail);
  doChildWork(plan, work, run);
}

inline void copyTree(const std::string& from, const std::string& to) {
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

struct Scenario {
  std::string name;
  // The installation before the commit, staging folder included, written by plain means into
  // an existing folder (the game folder).
  std::function<void(const std::string& root)> install;
  launcherManifest target;
  launcherUpdatePlan plan;
  bool hasStaging = true;  // the commit gets the staging folder, else none
  bool freshRoot = false;  // the game folder itself was made by this install
};

inline void PrintTo(const Scenario& s, std::ostream* out) {
  *out << s.name;
}

inline launcherStateFile stateFor(const launcherManifest& m) {
  launcherStateFile s;
  s.Version = m.Version;
  s.Endpoint = kEndpoint;
  s.ManifestSignature = m.Signature.Value;
  s.ManagedFiles = pathsOf(m.files());
  return s;
}

inline void writeRecords(const std::string& root, const launcherManifest& installed) {
  json::Writer state(json::Writer::Style::Indented);
  encodeJSON(state, stateFor(installed));
  writeFile(root + "/.launcher/state.json", state.str());
  json::Writer manifest(json::Writer::Style::Indented);
  encodeJSON(manifest, installed);
  writeFile(root + "/.launcher/installed-manifest.json", manifest.str());
}

inline const launcherManifest kOld = manifestFor("old", "old-signature",
                                                 {{"game", "game-binary"},
                                                  {"Data/a.sorn", "stable-pack"},
                                                  {"Data/b.sorn", "old-pack-b"},
                                                  {"Data/obsolete.sorn", "obsolete-pack"}});
inline const launcherManifest kNew = manifestFor("new", "new-signature",
                                                 {{"game", "game-binary"},
                                                  {"Data/a.sorn", "stable-pack"},
                                                  {"Data/b.sorn", "new-pack-b"},
                                                  {"Data/New/c.sorn", "new-pack-c"}},
                                                 {{"defaults/kelv.ini", "resolution 1600 900\n"}});

inline void writeOldFiles(const std::string& root) {
  writeFile(root + "/game", "game-binary");
  writeFile(root + "/Data/a.sorn", "stable-pack");
  writeFile(root + "/Data/b.sorn", "old-pack-b");
  writeFile(root + "/Data/obsolete.sorn", "obsolete-pack");
  writeRecords(root, kOld);
}

// An update that replaces b, adds c in a new folder, removes the obsolete file and installs
// the default settings file.
inline Scenario updateScenario() {
  return {"Update",
          [](const std::string& root) {
            writeOldFiles(root);
            writeFile(root + "/.launcher/staging/Data/b.sorn", "new-pack-b");
            writeFile(root + "/.launcher/staging/Data/New/c.sorn", "new-pack-c");
            writeFile(root + "/.launcher/staging/defaults/kelv.ini", "resolution 1600 900\n");
          },
          kNew,
          {{kNew.files()[2], kNew.files()[3]},
           {{kNew.defaults()[0], "kelv.ini"}},
           {"Data/obsolete.sorn"}}};
}

// A repair of the installed release: b is damaged with its size kept, c has gone missing.
// Its signature is recorded before the commit begins.
inline Scenario repairScenario() {
  return {"Repair",
          [](const std::string& root) {
            writeFile(root + "/game", "game-binary");
            writeFile(root + "/Data/a.sorn", "stable-pack");
            writeFile(root + "/Data/b.sorn", "bad-pack-b");
            writeFile(root + "/kelv.ini", "player's own\n");
            writeRecords(root, kNew);
            writeFile(root + "/.launcher/staging/Data/b.sorn", "new-pack-b");
            writeFile(root + "/.launcher/staging/Data/New/c.sorn", "new-pack-c");
          },
          kNew,
          {{kNew.files()[2], kNew.files()[3]}, {}, {}}};
}

// Everything staged into a game folder that did not exist before the install.
inline Scenario freshInstallScenario() {
  Scenario s{"FreshInstall",
             [](const std::string& root) {
               for (const auto& f : kNew.files())
                 writeFile(root + "/.launcher/staging/" + f.Path,
                           f.Path == "game"          ? "game-binary"
                           : f.Path == "Data/a.sorn" ? "stable-pack"
                           : f.Path == "Data/b.sorn" ? "new-pack-b"
                                                     : "new-pack-c");
               writeFile(root + "/.launcher/staging/defaults/kelv.ini", "resolution 1600 900\n");
             },
             kNew,
             {kNew.files(), {{kNew.defaults()[0], "kelv.ini"}}, {}}};
  s.freshRoot = true;
  return s;
}

// A release that differs from the installed one only in version and signature.
inline Scenario metadataOnlyScenario() {
  auto target = kOld;
  target.Version = "metadata-only";
  target.Signature.Value = "metadata-signature";
  Scenario s{"MetadataOnly", writeOldFiles, target, {}};
  s.hasStaging = false;
  return s;
}

enum class Outcome { Old, New, Neither };

// A scenario's installation before the commit (kept as a template to copy from) and after a
// commit that ran without fault, and the check of which of the two a root holds.
class ScenarioFixture : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    serveChildWork([this](const ChildWork& work) { return runWork(work); });
    const auto& s = GetParam();
    s.install(template_ / "SornMMO");
    oldFiles_ = snapshot(template_ / "SornMMO");
    std::erase_if(oldFiles_,
                  [](const auto& kv) { return kv.first.starts_with(".launcher/staging/"); });

    const std::string root = freshRoot();
    FaultInjector counter;
    auto committed = commit(root);
    ASSERT_TRUE(committed) << committed.error().text();
    commitKinds_ = counter.kinds();
    newFiles_ = snapshot(root);
    newFiles_.erase(".launcher/state.json");
    ASSERT_EQ(classify(root), Outcome::New);
  }

  // A copy of the installation before the commit, as the game folder of a launcher folder of
  // its own.
  std::string freshRoot() {
    roots_.emplace_back(std::make_unique<TempDir>());
    const std::string root = roots_.back()->path() + "/SornMMO";
    copyTree(template_ / "SornMMO", root);
    return root;
  }

  // The work another process may do: "commit" or "recover" the root at the work's path.
  virtual Result<void> runWork(const ChildWork& work) {
    if (work.kind == "commit")
      return commit(work.path);
    if (work.kind == "recover")
      return recoverLauncherTransaction(work.path);
    return fail(Error("unknown work " + work.kind));
  }
  int inChild(FaultPlan plan, const ChildWork& work) {
    return crashtest::inChild(plan, work, [this](const ChildWork& w) { return runWork(w); });
  }

  // The kinds of the mutating operations of a commit of a fresh copy under `plan`.
  std::vector<FileOp> commitKinds(FaultPlan plan) {
    const std::string root = freshRoot();
    FaultInjector counter(plan);
    (void)commit(root);
    return counter.kinds();
  }

  Result<void> commit(const std::string& root) {
    NullSink sink;
    return commitLauncherFiles(sink, root, kEndpoint,
                               GetParam().hasStaging ? root + "/.launcher/staging" : "",
                               GetParam().target, GetParam().plan);
  }

  // Which installation `root` holds; a leftover journal, rollback or staging folder, or any
  // other content, fails the test.
  Outcome classify(const std::string& root, bool report = true) {
    auto neither = [&](const std::string& why) {
      if (report)
        ADD_FAILURE() << why;
      return Outcome::Neither;
    };
    for (const char* scratch : {"transaction.json", "rollback", "staging"}) {
      if (pathExists(root + "/.launcher/" + scratch))
        return neither(std::string(".launcher/") + scratch + " was left behind");
    }
    auto files = snapshot(root);
    if (files == oldFiles_)
      return Outcome::Old;
    auto state = readInstallState(root);
    files.erase(".launcher/state.json");
    if (files == newFiles_ && state) {
      auto expected = stateFor(GetParam().target);
      expected.UpdatedAt = state->UpdatedAt;
      expected.TransactionID = state->TransactionID;
      if (*state == expected && !state->TransactionID.empty())
        return Outcome::New;
    }
    return neither("neither the old nor the new installation:\n" +
                   ::testing::PrintToString(snapshot(root)));
  }

  TempDir template_;
  std::vector<std::unique_ptr<TempDir>> roots_;
  std::map<std::string, std::string> oldFiles_, newFiles_;
  std::vector<FileOp> commitKinds_;  // of a commit without faults
};

}  // namespace sorn::engine::crashtest
