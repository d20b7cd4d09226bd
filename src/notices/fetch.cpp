#include "notices/fetch.h"

#include <memory>
#include <utility>

#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"

namespace sorn::notices {

Result<std::string> launcherNoticeURL(std::string_view endpoint) {
  SORN_ASSIGN(net::Url base, net::parseUrl(trimSpace(endpoint)));
  std::optional<std::string> url = net::urlAtHTTPOrigin(base, "/noti.json");
  if (!url)
    return fail("launcher endpoint cannot provide a noti.json origin");
  return std::move(*url);
}

LauncherNoticeResult failedLauncherNotices(std::string error) {
  return LauncherNoticeResult{.OK = false, .Error = std::move(error)};
}

LauncherNoticeResult fetchLauncherNotices(const ContextPtr& ctx, std::string_view endpoint) {
  auto url = launcherNoticeURL(endpoint);
  if (!url)
    return failedLauncherNotices(url.error().text());

  net::HttpClient client({
      .timeout = kNoticeFetchTimeout,
      .redirectPolicy = net::makeSameOriginRedirectPolicy(
          {"noti.json redirect limit exceeded", "noti.json redirect changed origin"}),
  });
  auto response = client.get(
      ctx, *url,
      {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}});
  if (!response)
    return failedLauncherNotices(response.error().text());
  net::HttpResponse& res = **response;
  if (res.status() != 200)
    return failedLauncherNotices("noti.json request failed");
  if (res.contentLength() > static_cast<int64_t>(kMaxNoticeBody))
    return failedLauncherNotices("noti.json response is too large");
  auto body = net::readBody(res, kMaxNoticeBody);
  if (!body)
    return failedLauncherNotices(body.error().text());
  if (body->exceeded)
    return failedLauncherNotices("noti.json response is too large");

  auto items = visibleLauncherNotices(body->bytes);
  if (!items)
    return failedLauncherNotices(items.error().text());
  return LauncherNoticeResult{.OK = true, .Items = std::move(*items)};
}

}  // namespace sorn::notices
