#include <exception>
#include <system_error>
#include <utility>

#include "backend/launcher_backend.h"

namespace sorn::backend {

Result<void> LauncherBackend::startOperation(std::function<void(const ContextPtr&)> run) {
  bool idle = false;
  if (!operationMu_.compare_exchange_strong(idle, true, std::memory_order_acquire))
    return std::unexpected(Error("已有啟動器作業正在執行"));

  ContextPtr parent;
  {
    std::shared_lock lock(stateMu_);
    parent = appContext_;
  }
  ContextPtr opCtx = Context::withCancel(parent ? parent : Context::background());
  {
    std::lock_guard lock(cancelMu_);
    cancel_ = [opCtx] { opCtx->cancel(); };
  }

  std::lock_guard lock(threadMu_);
  // The previous operation released the runner as its very last step, so this join does not
  // wait for any work.
  if (operationThread_.joinable())
    operationThread_.join();
  try {
    operationThread_ = std::thread([this, opCtx, run = std::move(run)] {
      struct End {
        LauncherBackend* self;
        ContextPtr ctx;
        ~End() {
          {
            std::lock_guard lock(self->cancelMu_);
            self->cancel_ = nullptr;
          }
          ctx->cancel();
          self->operationMu_.store(false, std::memory_order_release);
        }
      } end{this, opCtx};
      // An exception must not take the process down from a worker thread; it ends the
      // operation like any other failure.
      try {
        run(opCtx);
      } catch (const std::exception& e) {
        fail(Error(std::string("launcher operation failed: ") + e.what()));
      } catch (...) {
        fail(Error("launcher operation failed"));
      }
    });
  } catch (const std::system_error& e) {
    // No thread, no operation: free the runner again rather than refusing every later start.
    {
      std::lock_guard cancelLock(cancelMu_);
      cancel_ = nullptr;
    }
    opCtx->cancel();
    operationMu_.store(false, std::memory_order_release);
    return std::unexpected(Error(std::string("start launcher operation: ") + e.what()));
  }
  return {};
}

void LauncherBackend::CancelOperation() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(cancelMu_);
    cancel = cancel_;
  }
  if (cancel)
    cancel();
}

void LauncherBackend::waitIdle() {
  for (;;) {
    std::thread finished;
    {
      std::lock_guard lock(threadMu_);
      finished = std::move(operationThread_);
    }
    if (!finished.joinable()) {
      if (!operationMu_.load(std::memory_order_acquire))
        return;
      // Between the runner's try and its thread's start; the start is imminent.
      std::this_thread::yield();
      continue;
    }
    finished.join();
  }
}

Result<void> LauncherBackend::CheckForUpdates() {
  return startOperation([this](const ContextPtr& ctx) { checkForUpdates(ctx); });
}

Result<void> LauncherBackend::InstallOrUpdate() {
  return startOperation(
      [this](const ContextPtr& ctx) { install(ctx, launcherUpdateMode::Install); });
}

Result<void> LauncherBackend::RepairClient() {
  return startOperation(
      [this](const ContextPtr& ctx) { install(ctx, launcherUpdateMode::Repair); });
}

bool LauncherBackend::refreshNoticesAndSelfUpdate(const ContextPtr& ctx) {
  startNoticeRefresh();
  auto proceed = prepareSelfUpdate(ctx);
  if (!proceed) {
    failSelfUpdate(proceed.error());
    return false;
  }
  // false: the updater has taken over and the launcher is about to quit.
  return *proceed;
}

void LauncherBackend::checkForUpdates(const ContextPtr& ctx) {
  if (!refreshNoticesAndSelfUpdate(ctx))
    return;
  if (auto check = checkGameRelease(ctx, ReleaseCheckFor::UpdateCheck); !check)
    failGameCheck(check.error(), ctx);
}

}  // namespace sorn::backend
