// The operators' notices: fetches ordered by a generation counter, so that only the newest
// fetch ever started may publish its result.

#include <memory>
#include <system_error>
#include <utility>

#include "backend/launcher_backend.h"
#include "notices/fetch.h"

namespace sorn::backend {

notices::LauncherNoticeResult LauncherBackend::GetNotices() {
  return fetchAndPublishNotices(nextNoticeGeneration());
}

void LauncherBackend::startNoticeRefresh() {
  const uint64_t generation = nextNoticeGeneration();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(noticeRefreshesMu_);
  // Reap the refreshes that have ended, so the list stays as short as the ones in flight.
  std::erase_if(noticeRefreshes_, [](NoticeRefresh& r) {
    if (!r.finished->load(std::memory_order_acquire))
      return false;
    r.thread.join();
    return true;
  });
  try {
    std::thread thread([this, generation, finished] {
      (void)fetchAndPublishNotices(generation);
      finished->store(true, std::memory_order_release);
    });
    noticeRefreshes_.push_back({std::move(thread), std::move(finished)});
  } catch (const std::system_error&) {
    // No thread, no refresh: the notices stay as they were until the next one.
  }
}

void LauncherBackend::joinNoticeRefreshes() {
  std::vector<NoticeRefresh> refreshes;
  {
    std::lock_guard lock(noticeRefreshesMu_);
    refreshes = std::move(noticeRefreshes_);
  }
  for (NoticeRefresh& r : refreshes)
    r.thread.join();
}

uint64_t LauncherBackend::nextNoticeGeneration() {
  std::lock_guard lock(noticeMu_);
  return ++noticeGeneration_;
}

ContextPtr LauncherBackend::appContext() const {
  std::shared_lock lock(stateMu_);
  return appContext_ ? appContext_ : Context::background();
}

notices::LauncherNoticeResult LauncherBackend::fetchAndPublishNotices(uint64_t generation) {
  ContextPtr ctx = Context::withTimeout(appContext(), notices::kNoticeFetchTimeout);
  notices::LauncherNoticeResult result = notices::fetchLauncherNotices(ctx, currentEndpoint());
  ctx->cancel();  // ends the time limit's registration at once
  result.Generation = generation;

  bool newest = false;
  {
    std::lock_guard lock(noticeMu_);
    newest = noticeGeneration_ == generation;
  }
  std::shared_ptr<EventSink> events;
  {
    std::shared_lock lock(stateMu_);
    // Published only once start-up has given the application context.
    if (appContext_)
      events = events_;
  }
  // A newer fetch may publish between this check and the emission; the page keeps the highest
  // generation it has seen, so the older result is then ignored there.
  if (newest && events)
    events->emit(kNoticesEvent, notices::launcherNoticeResultJson(result));
  return result;
}

}  // namespace sorn::backend
