#pragma once
// Fetching the plan's files into the staging folder with a few parallel workers, and checking
// the staged batch once more before the commit. Nothing here touches the game folder.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/progress.h"
#include "release/manifest.h"

namespace sorn::engine {

inline constexpr size_t kLauncherDownloadWorkers = 4;

// Downloads each entry to the staging folder joined with its path, on at most four workers
// that share one HTTP client made for this batch (30 s response-header limit, no transparent
// decompression). An entry is handed out only when a worker is free to start it. The first
// failure wins: its error is returned and the rest of the batch is cancelled; a worker thread
// that cannot start fails the batch with "start download worker: <reason>". Reports
// `fileComplete` with the payload size of each finished file, from the worker threads. No
// worker outlives the call.
Result<void> downloadLauncherFiles(const ContextPtr& ctx, ProgressSink& progress,
                                   const std::string& endpoint, const std::string& stagingDir,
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

// Hashes each staged file in list order and stops at the first that does not match:
// "staged file verification failed: <path>". Reports `fileComplete` with each file's size.
Result<void> verifyStagedLauncherFiles(const ContextPtr& ctx, ProgressSink& progress,
                                       const std::string& stagingDir,
                                       const std::vector<release::launcherFile>& files);

}  // namespace sorn::engine
