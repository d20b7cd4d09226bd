#pragma once
// Fetching the plan's files with a few parallel workers into the keep of kept downloads, and
// checking the batch once more before it moves into the staging folder for the commit.
// Nothing here touches the game folder.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/kept_downloads.h"
#include "engine/progress.h"
#include "release/content.h"
#include "release/manifest.h"

namespace sorn::engine {

inline constexpr size_t kLauncherDownloadWorkers = 4;

// How the batch's transfers ride out a flaky network. The defaults are the product's.
struct DownloadSettings {
  std::chrono::milliseconds stallTimeout = release::kPayloadStallTimeout;
  release::TransferRetries retries;
};

// Replaces the settings of every batch while it lives, and puts back the previous ones. Only
// for tests (short stalls, recorded pauses), and only while no download runs.
class ScopedDownloadSettings {
 public:
  explicit ScopedDownloadSettings(DownloadSettings settings);
  ~ScopedDownloadSettings();
  ScopedDownloadSettings(const ScopedDownloadSettings&) = delete;
  ScopedDownloadSettings& operator=(const ScopedDownloadSettings&) = delete;

 private:
  DownloadSettings previous_;
};

// Fetches every entry that `keep` (prepared for this list) does not already hold whole into
// the keep, carrying on from the payload bytes it holds, on at most four workers that share
// one HTTP client made for this batch (30 s response-header limit, the stall limit, no
// transparent decompression). Entries that share a payload are fetched once. An entry is
// handed out only when a worker is free to start it. The first failure wins: its error is
// returned and the rest of the batch is cancelled; a worker thread that cannot start fails the
// batch with "start download worker: <reason>". A finished file is flushed (platform::syncFiles,
// together with the others finished meanwhile) and renamed to its name in the keep by one more
// thread, so that the workers go on with the next entries meanwhile; that thread reports
// `fileComplete` for each entry whose file is in place, with its payload size less what was
// kept of it. No thread outlives the call; whatever arrived stays in the keep, what finished
// under its name in the keep.
Result<void> downloadLauncherFiles(const ContextPtr& ctx, ProgressSink& progress,
                                   const std::string& endpoint, const KeptDownloads& keep,
                                   const std::vector<release::launcherFile>& files);

// How a download worker thread is started. Tests replace it to make a start fail the way
// std::jthread does (std::system_error); the guard puts back the previous one. Only while no
// download runs.
using DownloadWorkerStarter = std::function<std::jthread(std::function<void()> work)>;
class ScopedDownloadWorkerStarter {
 public:
  explicit ScopedDownloadWorkerStarter(DownloadWorkerStarter starter);
  ~ScopedDownloadWorkerStarter();
  ScopedDownloadWorkerStarter(const ScopedDownloadWorkerStarter&) = delete;
  ScopedDownloadWorkerStarter& operator=(const ScopedDownloadWorkerStarter&) = delete;

 private:
  DownloadWorkerStarter previous_;
};

// Hashes each entry's file in the keep, one after the other on this thread, and stops at the
// first that does not match (the files after it are not read): "staged file verification failed:
// <path>", after removing that file from the keep; a file that cannot be hashed gives that error.
// Reports `fileComplete` with the size of each file before the first bad one, in list order, on
// this thread.
Result<void> verifyStagedLauncherFiles(const ContextPtr& ctx, ProgressSink& progress,
                                       const KeptDownloads& keep,
                                       const std::vector<release::launcherFile>& files);

}  // namespace sorn::engine
