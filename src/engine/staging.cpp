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

// A file received and checked under a temporary name in the keep, waiting for its flush.
struct Finished {
  std::string file;                // the raw payload, or the decoded file
  std::string whole;               // its name in the keep once flushed
  std::string payload;             // a compressed payload, removed once the file is in place
  std::vector<int64_t> completed;  // what each entry it stands for adds to the progress
};

// Finished files are flushed and only then given their names in the keep, on a thread of their
// own, so that no download worker waits for the disk; the files that finish while one flush
// runs are flushed together by the next.
class Placer {
 public:
  explicit Placer(ProgressSink& progress) : progress_(progress) {}

  void add(Finished finished) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(finished));
    }
    cv_.notify_one();
  }

  // Nothing is added after this; run() returns once what was added is placed.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }

  // The placing thread's work; the first failure ends it, leaving the rest as temporaries
  // that the next prepare() removes.
  Result<void> run() {
    for (;;) {
      std::vector<Finished> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
        if (pending_.empty())
          return {};
        batch.swap(pending_);
      }
      SORN_TRY(place(batch));
    }
  }

 private:
  Result<void> place(const std::vector<Finished>& batch) {
    std::vector<std::string> files;
    for (const Finished& f : batch)
      files.push_back(f.file);
    SORN_TRY(platform::syncFiles(files));
    for (const Finished& f : batch) {
      SORN_TRY(fileops::rename(f.file, f.whole));
      if (!f.payload.empty())
        SORN_TRY(fileops::remove(f.payload));
      for (int64_t bytes : f.completed)
        progress_.fileComplete(bytes);
    }
    return {};
  }

  ProgressSink& progress_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Finished> pending_;
  bool closed_ = false;
};

// One payload into the keep, and from it the checked file under a temporary name there, to be
// placed once flushed. The payload stays for a later attempt unless its bytes proved useless.
Result<Finished> fetchIntoKeep(const ContextPtr& ctx, net::HttpClient& client,
                               const std::string& endpoint, const KeptDownloads& keep,
                               const launcherFile& file, const release::TransferRetries& retries) {
  const std::string payload = keep.payloadPath(file);
  const std::string whole = keep.wholeFilePath(file);
  SORN_TRY(release::receiveLauncherPayload(ctx, client, endpoint, payload, file, retries));
  SORN_TRY(ctx->check());
  if (file.Download.Encoding == "raw")
    return Finished{payload, whole, {}, {}};
  const std::string decoded = payload + std::string(kLauncherTempSuffix);
  auto checked = release::decodeLauncherContent(ctx, payload, decoded, file);
  if (checked)
    checked = ctx->check();
  if (!checked) {
    (void)fileops::remove(decoded);
    // A checked payload that does not decode to its file never will.
    if (!checked.error().isContextEnd())
      (void)fileops::remove(payload);
    return fail(std::move(checked).error());
  }
  return Finished{decoded, whole, payload, {}};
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
  Placer placer(progress);

  auto worker = [&] {
    while (const PayloadGroup* group = handoff.take()) {
      const launcherFile& first = *group->entries.front();
      auto done = fetchIntoKeep(downloadCtx, client, endpoint, keep, first, settings.retries);
      if (!done) {
        failBatch(std::move(done).error());
        return;
      }
      // What was kept of the payload counted when the phase began.
      done->completed.push_back(first.Download.Size - keep.keptPayloadBytes(first));
      for (size_t i = 1; i < group->entries.size(); ++i)
        done->completed.push_back(group->entries[i]->Download.Size);
      placer.add(std::move(*done));
    }
  };

  {
    std::jthread placing;
    // Destroyed after the workers are joined and before the placing thread is: it places
    // what they finished, whatever ended the batch.
    struct ClosePlacerOnExit {
      Placer& placer;
      ~ClosePlacerOnExit() { placer.close(); }
    } placerCloser{placer};
    std::vector<std::jthread> workers;
    // Destroyed before the workers: the hand-off is closed before they are joined on every way
    // out, so a started worker never waits for an entry that will not come.
    struct CloseOnExit {
      Handoff& handoff;
      ~CloseOnExit() { handoff.close(); }
    } closer{handoff};
    auto start = [&](std::function<void()> work) {
      try {
        return startWorker(std::move(work));
      } catch (const std::system_error& e) {
        failBatch(Error(std::string("start download worker: ") + e.what()));
        return std::jthread();
      }
    };
    if (!groups.empty())
      placing = start([&] {
        if (auto placed = placer.run(); !placed)
          failBatch(std::move(placed).error());
      });
    const size_t count = std::min(groups.size(), kLauncherDownloadWorkers);
    for (size_t i = 0; i < count && !downloadCtx->done(); ++i) {
      if (std::jthread started = start(worker); started.joinable())
        workers.push_back(std::move(started));
    }
    for (const auto& group : groups) {
      if (!handoff.offer(group))
        break;
    }
  }  // closes the hand-off, joins the workers, then lets the placing thread finish and joins it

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
  for (const auto& entry : files) {
    if (auto err = ctx->err())
      return fail(std::move(*err));
    const std::string path = keep.wholeFilePath(entry);
    SORN_ASSIGN(auto hashed, fileops::hash(path));
    if (hashed.size != entry.Size || !equalFold(hashed.sha256, entry.SHA256)) {
      // Fetched again by the next attempt.
      (void)fileops::remove(path);
      return fail("staged file verification failed: " + entry.Path);
    }
    progress.fileComplete(entry.Size);
  }
  return {};
}

}  // namespace sorn::engine
