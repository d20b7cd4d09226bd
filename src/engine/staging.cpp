#include "engine/staging.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "engine/fileops.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "release/content.h"

namespace sorn::engine {

using release::launcherFile;

namespace {

// An unbuffered hand-off: an entry is offered only to a worker that is waiting for one.
class Handoff {
 public:
  explicit Handoff(const ContextPtr& ctx) : ctx_(ctx) {
    registration_ = ctx_->onDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  ~Handoff() { registration_.reset(); }

  // Waits until a worker takes `entry`; false when the context ended first (the entry is not
  // handed out then).
  bool offer(const launcherFile& entry) {
    std::unique_lock lock(mu_);
    if (ctx_->done())
      return false;
    slot_ = &entry;
    cv_.notify_all();
    cv_.wait(lock, [&] { return slot_ == nullptr || ctx_->done(); });
    if (slot_) {
      slot_ = nullptr;
      return false;
    }
    return true;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // The next entry, or nullptr once closed with nothing offered.
  const launcherFile* take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ != nullptr || closed_; });
    const launcherFile* entry = std::exchange(slot_, nullptr);
    cv_.notify_all();
    return entry;
  }

 private:
  ContextPtr ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  const launcherFile* slot_ = nullptr;
  bool closed_ = false;
  Context::Registration registration_;
};

DownloadWorkerStarter& starterSlot() {
  static DownloadWorkerStarter starter;
  return starter;
}

std::jthread startWorker(std::function<void()> work) {
  if (const auto& starter = starterSlot())
    return starter(std::move(work));
  return std::jthread(std::move(work));
}

}  // namespace

ScopedDownloadWorkerStarter::ScopedDownloadWorkerStarter(DownloadWorkerStarter starter)
    : previous_(std::exchange(starterSlot(), std::move(starter))) {}

ScopedDownloadWorkerStarter::~ScopedDownloadWorkerStarter() {
  starterSlot() = std::move(previous_);
}

Result<void> downloadLauncherFiles(const ContextPtr& ctx, ProgressSink& progress,
                                   const std::string& endpoint, const std::string& stagingDir,
                                   const std::vector<launcherFile>& files) {
  net::HttpClientOptions options;
  options.responseHeaderTimeout = std::chrono::seconds(30);
  options.disableCompression = true;  // the content's own encoding is decoded by the download
  net::HttpClient client(options);
  const ContextPtr downloadCtx = Context::withCancel(ctx);

  std::atomic_flag failed;
  std::optional<Error> firstError;
  auto failBatch = [&](Error err) {
    if (!failed.test_and_set())
      firstError = std::move(err);
    downloadCtx->cancel();
  };
  Handoff handoff(downloadCtx);

  auto worker = [&] {
    while (const launcherFile* entry = handoff.take()) {
      const std::string destination = platform::nativeJoin(stagingDir, entry->Path);
      auto done = platform::makeDirs(platform::dirName(destination));
      if (done)
        done = release::downloadLauncherFile(downloadCtx, client, endpoint, destination, *entry);
      // The client is started from this very file once it is in place.
      if (done && equalFold(entry->Path, release::kExecutable))
        done = platform::makeExecutable(destination);
      if (!done) {
        failBatch(std::move(done).error());
        return;
      }
      progress.fileComplete(entry->Download.Size);
    }
  };

  {
    std::vector<std::jthread> workers;
    // Destroyed before the workers: the hand-off is closed before they are joined on every way
    // out, so a started worker never waits for an entry that will not come.
    struct CloseOnExit {
      Handoff& handoff;
      ~CloseOnExit() { handoff.close(); }
    } closer{handoff};
    const size_t count = std::min(files.size(), kLauncherDownloadWorkers);
    for (size_t i = 0; i < count && !downloadCtx->done(); ++i) {
      try {
        workers.push_back(startWorker(worker));
      } catch (const std::system_error& e) {
        failBatch(Error(std::string("start download worker: ") + e.what()));
      }
    }
    for (const auto& entry : files) {
      if (!handoff.offer(entry))
        break;
    }
  }  // closes the hand-off, then joins every worker

  downloadCtx->cancel();
  if (firstError)
    return fail(std::move(*firstError));
  if (auto err = ctx->err())
    return fail(std::move(*err));
  return {};
}

Result<void> verifyStagedLauncherFiles(const ContextPtr& ctx, ProgressSink& progress,
                                       const std::string& stagingDir,
                                       const std::vector<launcherFile>& files) {
  for (const auto& entry : files) {
    if (auto err = ctx->err())
      return fail(std::move(*err));
    SORN_ASSIGN(auto hashed, fileops::hash(platform::nativeJoin(stagingDir, entry.Path)));
    if (hashed.size != entry.Size || !equalFold(hashed.sha256, entry.SHA256))
      return fail("staged file verification failed: " + entry.Path);
    progress.fileComplete(entry.Size);
  }
  return {};
}

}  // namespace sorn::engine
