// Install engine speed:
//   - the update plan over 100,000 unchanged files: trusted (one file query each, no read)
//     against untrusted (every file hashed); the trusted run fails if any file was read,
//     counted both through the engine's file-operation seam and by the kernel (inotify;
//     its queue holds 16,384 events, so the untrusted run's kernel count is capped there);
//     next to the bare file queries the trusted plan costs at least;
//   - the journalled commit of 10,000 small files, with the time its flushes take, against
//     the same moves and removals done with plain calls.
// Data lives under $TMPDIR (bench/run points it at its work folder).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/commit.h"
#include "engine/engine_fixture.h"
#include "engine/fileops.h"
#include "engine/open_watch.h"
#include "engine/plan.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

using namespace sorn::engine;
using namespace sorn::engine::testing;
using sorn::Context;
using sorn::testing::TempDir;

constexpr int kPlanFiles = 100000;
constexpr int kPlanFolders = 100;
constexpr int kCommitFiles = 10000;
constexpr int kCommitFolders = 100;

std::string relPath(int i, int folders) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Data/d%03d/f%06d.sorn", i % folders, i);
  return buf;
}

std::string contentOf(int i) {
  std::string s(256, ' ');
  std::snprintf(s.data(), s.size(), "pack %d", i);
  return s;
}

void writePlain(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  ::close(fd);
}

void makeFolders(const std::string& base, int folders) {
  for (int f = 0; f < folders; ++f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "/Data/d%03d", f);
    std::filesystem::create_directories(base + buf);
  }
}

// 100,000 installed files and the manifest that names them, made once.
struct PlanTree {
  PlanTree() {
    manifest = manifestFor("1", "signature", {});
    makeFolders(dir.path(), kPlanFolders);
    for (int i = 0; i < kPlanFiles; ++i) {
      const std::string path = relPath(i, kPlanFolders), content = contentOf(i);
      writePlain(dir.path() + "/" + path, content);
      manifest.Files->push_back(entryFor(path, content));
    }
  }
  TempDir dir;
  launcherManifest manifest;
};

const PlanTree& planTree() {
  static PlanTree tree;
  return tree;
}

void runPlan(benchmark::State& state, bool trusted) {
  const auto& tree = planTree();
  OpenWatch kernel;
  for (int f = 0; f < kPlanFolders; ++f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "/Data/d%03d", f);
    if (!kernel.watch(tree.dir.path() + buf)) {
      state.SkipWithError("inotify watch failed");
      return;
    }
  }
  int64_t reads = 0;
  ScopedFileOpHook count([&](FileOp op, const std::string&) -> sorn::Result<void> {
    reads += op == FileOp::Read;
    return {};
  });
  int64_t opens = 0;
  for (auto _ : state) {
    auto plan = buildLauncherUpdatePlan(
        Context::background(), tree.dir.path(), trusted ? &tree.manifest : nullptr, {},
        trusted ? ForceHashing::No : ForceHashing::Yes, tree.manifest);
    if (!plan || launcherUpdatePlanHasChanges(*plan)) {
      state.SkipWithError("the plan found changes");
      return;
    }
    opens += kernel.events();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["files"] = kPlanFiles;
  state.counters["reads"] = static_cast<double>(reads) / iterations;
  state.counters["kernel_opens"] = static_cast<double>(opens) / iterations;
  state.SetItemsProcessed(state.iterations() * kPlanFiles);
  if (trusted && (reads != 0 || opens != 0))
    state.SkipWithError("the trusted plan read unchanged files");
}

// The floor of the trusted plan: one query per file and nothing else.
void BM_FileQueriesOnly(benchmark::State& state) {
  const auto& tree = planTree();
  for (auto _ : state) {
    for (const auto& f : tree.manifest.files())
      benchmark::DoNotOptimize(launcherFileHasSize(tree.dir.path(), f));
  }
  state.counters["files"] = kPlanFiles;
  state.SetItemsProcessed(state.iterations() * kPlanFiles);
}

void BM_TrustedPlan(benchmark::State& state) {
  runPlan(state, true);
}
void BM_UntrustedPlan(benchmark::State& state) {
  runPlan(state, false);
}

// A game folder with 10,000 staged files and, for an update, the 10,000 files they replace.
// The originals are flushed before the staged files are written: they have been on disk long
// before an update, while the staged files may not have reached it yet when the commit starts.
struct CommitRoot {
  enum class Kind { FreshInstall, Replace };
  explicit CommitRoot(Kind kind) {
    root = dir.path() + "/SornMMO";
    staging = root + "/.launcher/staging";
    makeFolders(staging, kCommitFolders);
    if (kind == Kind::Replace) {
      makeFolders(root, kCommitFolders);
      for (int i = 0; i < kCommitFiles; ++i)
        writePlain(root + "/" + relPath(i, kCommitFolders), "old " + contentOf(i));
      if (!sorn::platform::syncFileSystem(root))
        std::abort();
    }
    target = manifestFor("2", "new-signature", {});
    for (int i = 0; i < kCommitFiles; ++i) {
      const std::string path = relPath(i, kCommitFolders), content = contentOf(i);
      writePlain(staging + "/" + path, content);
      target.Files->push_back(entryFor(path, content));
    }
    plan.Changed = target.files();
  }
  TempDir dir;
  std::string root, staging;
  launcherManifest target;
  launcherUpdatePlan plan;
};

class NullSink : public sorn::engine::ProgressSink {
 public:
  void beginProgress(std::string_view, std::string_view, int64_t, int64_t, Cancellable) override {}
  void fileComplete(int64_t) override {}
};

template <class Fn>
double timed(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool isFlush(FileOp op) {
  return op == FileOp::SyncFileSystem || op == FileOp::SyncDirectory;
}

void runCommit(benchmark::State& state, CommitRoot::Kind kind) {
  // The time spent in flushes, from the seam's call before each to its report after.
  double flushSeconds = 0;
  std::chrono::steady_clock::time_point flushStart;
  ScopedFileOpHook startFlush([&](FileOp op, const std::string&) -> sorn::Result<void> {
    if (isFlush(op))
      flushStart = std::chrono::steady_clock::now();
    return {};
  });
  ScopedFileOpObserver endFlush([&](const FileOpDone& done) {
    if (isFlush(done.op))
      flushSeconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - flushStart).count();
  });
  for (auto _ : state) {
    auto fixture = std::make_unique<CommitRoot>(kind);
    NullSink sink;
    sorn::Result<void> done;
    state.SetIterationTime(timed([&] {
      done = commitLauncherFiles(sink, fixture->root, "https://bench.invalid", fixture->staging,
                                 fixture->target, fixture->plan);
    }));
    if (!done) {
      state.SkipWithError(done.error().text().c_str());
      return;
    }
  }
  state.counters["files"] = kCommitFiles;
  state.counters["flush_ms"] = flushSeconds * 1e3 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kCommitFiles);
}

// The same work on the files without a journal or a flush: for an update the original moved
// aside, the staged file moved into place, then the emptied staging folders and the originals
// removed.
void runPlainMoves(benchmark::State& state, CommitRoot::Kind kind) {
  for (auto _ : state) {
    auto fixture = std::make_unique<CommitRoot>(kind);
    const std::string aside = fixture->root + "/.launcher/rollback";
    makeFolders(aside, kCommitFolders);
    makeFolders(fixture->root, kCommitFolders);
    bool ok = true;
    state.SetIterationTime(timed([&] {
      for (int i = 0; i < kCommitFiles; ++i) {
        const std::string path = relPath(i, kCommitFolders);
        const std::string live = fixture->root + "/" + path;
        if (kind == CommitRoot::Kind::Replace)
          ok &= ::rename(live.c_str(), (aside + "/" + path).c_str()) == 0;
        ok &= ::rename((fixture->staging + "/" + path).c_str(), live.c_str()) == 0;
      }
      std::error_code ec;
      std::filesystem::remove_all(fixture->staging, ec);
      ok &= !ec;
      std::filesystem::remove_all(aside, ec);
      ok &= !ec;
    }));
    if (!ok) {
      state.SkipWithError("a move or removal failed");
      return;
    }
  }
  state.counters["files"] = kCommitFiles;
  state.SetItemsProcessed(state.iterations() * kCommitFiles);
}

void BM_CommitFreshInstall(benchmark::State& state) {
  runCommit(state, CommitRoot::Kind::FreshInstall);
}
void BM_PlainMoves(benchmark::State& state) {
  runPlainMoves(state, CommitRoot::Kind::FreshInstall);
}
void BM_CommitReplacing(benchmark::State& state) {
  runCommit(state, CommitRoot::Kind::Replace);
}
void BM_PlainMovesReplacing(benchmark::State& state) {
  runPlainMoves(state, CommitRoot::Kind::Replace);
}

}  // namespace

BENCHMARK(BM_FileQueriesOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TrustedPlan)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_UntrustedPlan)->Unit(benchmark::kMillisecond)->Iterations(3);
// Few iterations: where the file system discards freed blocks at once, removing flushed files
// costs milliseconds each, in the timed removals and in the untimed clean-up alike.
BENCHMARK(BM_CommitFreshInstall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PlainMoves)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CommitReplacing)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PlainMovesReplacing)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
