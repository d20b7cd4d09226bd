#include <algorithm>

#include "net/http_client.h"
#include "net/url.h"

namespace sorn::net {
namespace {

constexpr size_t kMaxRequests = 10;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string effectivePort(const Url& u) {
  if (!u.port.empty())
    return u.port;
  if (equalsIgnoreCase(u.scheme, "https"))
    return "443";
  if (equalsIgnoreCase(u.scheme, "http"))
    return "80";
  return "";
}

}  // namespace

Result<void> defaultRedirectPolicy(const std::string&, const std::vector<std::string>& via) {
  if (via.size() >= kMaxRequests)
    return fail("stopped after 10 redirects");
  return {};
}

Result<void> sameOriginRedirectPolicy(const std::string& nextUrl,
                                      const std::vector<std::string>& via) {
  SORN_TRY(defaultRedirectPolicy(nextUrl, via));
  if (via.empty())
    return {};
  auto first = parseUrl(via.front());
  auto next = parseUrl(nextUrl);
  if (!first || !next || !equalsIgnoreCase(first->scheme, next->scheme) ||
      !equalsIgnoreCase(first->hostname, next->hostname) ||
      effectivePort(*first) != effectivePort(*next))
    return fail("redirect changed origin");
  return {};
}

}  // namespace sorn::net
