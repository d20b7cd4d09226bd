#include "net/http_client.h"
#include "net/url.h"

namespace sorn::net {
namespace {

constexpr size_t kMaxRequests = 10;

}  // namespace

Result<void> defaultRedirectPolicy(const std::string&, const std::vector<std::string>& via) {
  if (via.size() >= kMaxRequests)
    return fail("stopped after 10 redirects");
  return {};
}

RedirectPolicy makeSameOriginRedirectPolicy(RedirectRefusals refusals) {
  return [refusals = std::move(refusals)](const std::string& nextUrl,
                                          const std::vector<std::string>& via) -> Result<void> {
    if (via.size() >= kMaxRequests)
      return fail(refusals.tooMany);
    if (via.empty())
      return {};
    auto first = parseUrl(via.front());
    auto next = parseUrl(nextUrl);
    if (!first || !next || !sameHTTPOrigin(*first, *next))
      return fail(refusals.changedOrigin);
    return {};
  };
}

Result<void> sameOriginRedirectPolicy(const std::string& nextUrl,
                                      const std::vector<std::string>& via) {
  static const RedirectPolicy policy =
      makeSameOriginRedirectPolicy({"stopped after 10 redirects", "redirect changed origin"});
  return policy(nextUrl, via);
}

}  // namespace sorn::net
