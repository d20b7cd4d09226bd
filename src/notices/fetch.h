#pragma once
// Fetching noti.json from the release server's origin. Each fetch has its own HTTP client,
// time limit and buffers, so fetches may run on any threads at once.

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "notices/notices.h"

namespace sorn::notices {

// The limit of one fetch: connecting, redirects and reading the body together.
inline constexpr std::chrono::seconds kNoticeFetchTimeout{5};
// The largest body accepted, declared or read.
inline constexpr size_t kMaxNoticeBody = 256 * 1024;

// "/noti.json" at the origin of the release endpoint (white space around it ignored). A parse
// error comes back as the parser gave it; an endpoint without an http or https origin gives
// "launcher endpoint cannot provide a noti.json origin".
Result<std::string> launcherNoticeURL(std::string_view endpoint);

// A failed result: OK false, `error` as its text, no items.
LauncherNoticeResult failedLauncherNotices(std::string error);

// Fetches, checks and orders the notices; never fails as such, every failure is a result with
// its text. Redirects stay at the noti.json URL's origin, 10 requests at most. Generation is 0.
LauncherNoticeResult fetchLauncherNotices(const ContextPtr& ctx, std::string_view endpoint);

}  // namespace sorn::notices
