#include "engine/staging.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/text.h"
#include "engine/fileops.h"
#include "engine/hash_in_order.h"
#include "engine/metadata.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "release/content.h"

namespace sorn::engine {

using release::launcherFile;

namespace {

// The entries of a list that share one payload: fetched once, by the first of them.
struct PayloadGroup {
  std::vector<const launcherFile*> entries;
};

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
  bool offer(const PayloadGroup& entry) {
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
  const PayloadGroup* take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ != nullptr || closed_; });
    const PayloadGroup* entry = std::exchange(slot_, nullptr);
    cv_.notify_all();
    return entry;
  }

 private:
  ContextPtr ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  const PayloadGroup* slot_ = nullptr;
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

DownloadSettings& settingsSlot() {
  static DownloadSettings settings;
  return settings;
}

// What is not whole in the keep yet, one group per payload, in list order.
std::vector<PayloadGroup> groupByPayload(const KeptDownloads& keep,
                                         const std::vector<launcherFile>& files) {
  std::vector<PayloadGroup> groups;
  std::unordered_map<std::string, size_t> index;
  for (const launcherFile& f : files) {
    if (keep.hasWhole(f))
      continue;
    auto [it, added] = index.emplace(f.Download.SHA256, groups.size());
    if (added)
      groups.emplace_back();
    groups[it->second].entries.push_back(&f);
  }
  return groups;
}

// One payload into the keep, and from it the checked whole file under its own name. The
// payload stays for a later attempt unless its bytes proved useless.
Result<void> fetchIntoKeep(const ContextPtr& ctx, net::HttpClient& client,
                           const std::string& endpoint, const KeptDownloads& keep,
                           const launcherFile& file, const release::TransferRetries& retries) {
  const std::string payload = keep.payloadPath(file);
  const std::string whole = keep.wholeFilePath(file);
  SORN_TRY(release::receiveLauncherPayload(ctx, client, endpoint, payload, file, retries));
  SORN_TRY(ctx->check());
  if (file.Download.Encoding == "raw") {
    SORN_TRY(platform::syncFile(payload));
    return fileops::rename(payload, whole);
  }
  const std::string decoded = payload + std::string(kLauncherTempSuffix);
  auto placed = [&]() -> Result<void> {
    SORN_TRY(release::decodeLauncherContent(ctx, payload, decoded, file));
    SORN_TRY(ctx->check());
    SORN_TRY(platform::syncFile(decoded));
    return fileops::rename(decoded, whole);
  }();
  if (!placed) {
    (void)fileops::remove(decoded);
    // A checked payload that does not decode to its file never will.
    if (!placed.error().isContextEnd())
      (void)fileops::remove(payload);
    return placed;
  }
  return fileops::remove(payload);
}

}  // namespace

ScopedDownloadWorkerStarter::ScopedDownloadWorkerStarter(DownloadWorkerStarter starter)
    : previous_(std::exchange(starterSlot(), std::move(starter))) {}

ScopedDownloadWorkerStarter::~ScopedDownloadWorkerStarter() {
  starterSlot() = std::move(previous_);
}

ScopedDownloadSettings::ScopedDownloadSettings(DownloadSettings settings)
    : previous_(std::exchange(settingsSlot(), std::move(settings))) {}

ScopedDownloadSettings::~ScopedDownloadSettings() {
  settingsSlot() = std::move(previous_);
}

Result<void> downloadLauncherFiles(const ContextPtr& ctx, ProgressSink& progress,
                                   const std::string& endpoint, const KeptDownloads& keep,
                                   const std::vector<launcherFile>& files) {
  const DownloadSettings& settings = settingsSlot();
  net::HttpClientOptions options;
  options.responseHeaderTimeout = std::chrono::seconds(30);
  options.stallTimeout = settings.stallTimeout;
  options.disableCompression = true;  // the content's own encoding is decoded by the download
  net::HttpClient client(options);
  const ContextPtr downloadCtx = Context::withCancel(ctx);
  const std::vector<PayloadGroup> groups = groupByPayload(keep, files);

  std::atomic_flag failed;
  std::optional<Error> firstError;
  auto failBatch = [&](Error err) {
    if (!failed.test_and_set())
      firstError = std::move(err);
    downloadCtx->cancel();
  };
  Handoff handoff(downloadCtx);

  auto worker = [&] {
    while (const PayloadGroup* group = handoff.take()) {
      const launcherFile& first = *group->entries.front();
      auto done = fetchIntoKeep(downloadCtx, client, endpoint, keep, first, settings.retries);
      if (!done) {
        failBatch(std::move(done).error());
        return;
      }
      // What was kept of the payload counted when the phase began.
      progress.fileComplete(first.Download.Size - keep.keptPayloadBytes(first));
      for (size_t i = 1; i < group->entries.size(); ++i)
        progress.fileComplete(group->entries[i]->Download.Size);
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
    const size_t count = std::min(groups.size(), kLauncherDownloadWorkers);
    for (size_t i = 0; i < count && !downloadCtx->done(); ++i) {
      try {
        workers.push_back(startWorker(worker));
      } catch (const std::system_error& e) {
        failBatch(Error(std::string("start download worker: ") + e.what()));
      }
    }
    for (const auto& group : groups) {
      if (!handoff.offer(group))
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
                                       const KeptDownloads& keep,
                                       const std::vector<launcherFile>& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& entry : files)
    paths.push_back(keep.wholeFilePath(entry));
  std::optional<size_t> damaged;
  Result<void> verified =
      hashInListOrder(ctx, paths, [&](size_t i, Result<release::FileHash> hashed) -> Result<void> {
        const launcherFile& entry = files[i];
        if (!hashed)
          return fail(std::move(hashed).error());
        if (hashed->size != entry.Size || !equalFold(hashed->sha256, entry.SHA256)) {
          damaged = i;
          return fail("staged file verification failed: " + entry.Path);
        }
        progress.fileComplete(entry.Size);
        return {};
      });
  // Fetched again by the next attempt. Removed once no thread reads it any more.
  if (damaged)
    (void)fileops::remove(paths[*damaged]);
  return verified;
}

}  // namespace sorn::engine
