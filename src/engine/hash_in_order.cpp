#include "engine/hash_in_order.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/fileops.h"

namespace sorn::engine {
namespace {

// The files of one call: which is claimed next, and the outcomes not yet judged.
class SharedHashing {
 public:
  explicit SharedHashing(std::span<const std::string> paths)
      : paths_(paths), outcomes_(paths.size()) {}

  // Hashes the next file nobody has claimed; false when there is none or the work is over.
  bool hashNext() {
    size_t i = 0;
    {
      std::lock_guard lock(mu_);
      if (over_ || next_ == paths_.size())
        return false;
      i = next_++;
    }
    Result<release::FileHash> hashed = fileops::hash(paths_[i]);
    {
      std::lock_guard lock(mu_);
      outcomes_[i] = std::move(hashed);
    }
    cv_.notify_all();
    return true;
  }

  // The outcome of file `i`, hashing others on this thread while it is not in; nullopt once
  // the context has ended.
  std::optional<Result<release::FileHash>> take(size_t i, const Context& ctx) {
    while (!ctx.done()) {
      {
        std::unique_lock lock(mu_);
        if (outcomes_[i]) {
          std::optional<Result<release::FileHash>> taken = std::move(outcomes_[i]);
          outcomes_[i].reset();
          return taken;
        }
        if (next_ == paths_.size()) {
          // Every file is claimed: `i` is being hashed elsewhere.
          cv_.wait(lock, [&] { return outcomes_[i] || ended_; });
          continue;
        }
      }
      hashNext();
    }
    return std::nullopt;
  }

  // No file is claimed after this; a file being hashed is finished.
  void finish() {
    std::lock_guard lock(mu_);
    over_ = true;
  }

  // The context has ended: a wait for an outcome ends too.
  void contextEnded() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::span<const std::string> paths_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;  // the first file nobody has claimed
  bool over_ = false;
  bool ended_ = false;
  std::vector<std::optional<Result<release::FileHash>>> outcomes_;
};

}  // namespace

Result<void> hashInListOrder(const ContextPtr& ctx, std::span<const std::string> paths,
                             const HashJudge& judge) {
  SharedHashing shared(paths);
  Context::Registration wake = ctx->onDone([&] { shared.contextEnded(); });
  std::vector<std::jthread> helpers;
  // Destroyed before the helpers are joined, on every way out.
  struct FinishOnExit {
    SharedHashing& shared;
    ~FinishOnExit() { shared.finish(); }
  } finisher{shared};
  const size_t threads = std::min(
      {paths.size(), kMaxHashThreads, size_t{std::max(1u, std::thread::hardware_concurrency())}});
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&] {
        while (!ctx->done() && shared.hashNext()) {
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer threads share the files
    }
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    std::optional<Result<release::FileHash>> hashed = shared.take(i, *ctx);
    if (!hashed)
      return fail(*ctx->err());
    SORN_TRY(judge(i, std::move(*hashed)));
  }
  return {};
}

}  // namespace sorn::engine
