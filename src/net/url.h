#pragma once
// URL parsing with the distinctions the launcher checks (RFC 3986 shape).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sorn::net {

struct Url {
  std::string scheme;   // as written
  bool opaque = false;  // "scheme:rest" without "//"
  bool hasUserInfo = false;
  std::string host;      // with port and IPv6 brackets, as written
  std::string hostname;  // without port and brackets
  std::string port;      // digits, empty when absent
  std::string path;
  bool hasQuery = false;  // a "?" was present, even with nothing after it
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;

  // scheme://host (with port), no path.
  std::string origin() const;
};

Result<Url> parseUrl(std::string_view text);
// Escapes a query value (spaces as "+", unreserved characters kept).
std::string queryEscape(std::string_view value);
// True for a literal IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
bool isLoopbackLiteral(std::string_view hostname);
// True when `hostname` is a literal IPv4 or IPv6 address.
bool isIpLiteral(std::string_view hostname);

// The port written in the URL, else "443" for https, "80" for http, else "".
std::string normalizedHTTPPort(const Url& u);
// Schemes and host names equal without regard to letter case, and the same effective port.
bool sameHTTPOrigin(const Url& a, const Url& b);
// The URL of `path` at the origin of `base`: the scheme in lower case, the host and port as
// written, no query or fragment. Nullopt when `base` has no such origin: an opaque URL, an
// empty host name, user information, or a scheme other than http and https.
std::optional<std::string> urlAtHTTPOrigin(const Url& base, std::string_view path);

}  // namespace sorn::net
