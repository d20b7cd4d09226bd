#include "game/connect_endpoint.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/ip_literal.h"
#include "base/text.h"

namespace sorn::game {
namespace {

constexpr size_t kMaxRequests = 10;

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

enum class IpKind { None, V4, V6 };

// What an address literal parses as, without zones or brackets (a zone is no address here).
IpKind ipLiteralKind(const std::string& host) {
  if (host.find('\0') != std::string::npos)
    return IpKind::None;
  if (parseIPv4(host))
    return IpKind::V4;
  if (parseIPv6(host))
    return IpKind::V6;
  return IpKind::None;
}

// True for an IPv4 literal whose dotted-decimal form is exactly `host`.
bool canonicalIPv4(const std::string& host) {
  auto v4 = parseIPv4(host);
  return v4 && formatIPv4(*v4) == host;
}

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// host:port, the port after the last colon; a host with colons must be bracketed, and the
// brackets are removed.
std::optional<HostPort> splitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  std::string_view host;
  size_t hostStart = 0, afterHost = 0;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    // The port's colon must follow the bracket directly.
    if (close == std::string_view::npos || close + 1 != colon)
      return std::nullopt;
    host = text.substr(1, close - 1);
    hostStart = 1;
    afterHost = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return std::nullopt;
  }
  if (text.substr(hostStart).find('[') != std::string_view::npos ||
      text.substr(afterHost).find(']') != std::string_view::npos)
    return std::nullopt;
  return HostPort{host, text.substr(colon + 1)};
}

// Digits only, no leading zero, 1 to 65535.
std::optional<uint16_t> canonicalPort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() == '0')
    return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!isAsciiDigit(c))
      return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value == 0 || value > 65535)
    return std::nullopt;
  return uint16_t(value);
}

template <class Record>
std::string describeRecord(const Record& r) {
  return fmt::format("{{Host:{} Port:{} TLS:{}}}", r.Host, r.Port, r.TLS);
}

}  // namespace

std::string describe(const launcherConnectTarget& t) {
  return describeRecord(t);
}
std::string describe(const launcherConnectEndpoint& e) {
  return describeRecord(e);
}
std::ostream& operator<<(std::ostream& out, const launcherConnectTarget& t) {
  return out << describe(t);
}
std::ostream& operator<<(std::ostream& out, const launcherConnectEndpoint& e) {
  return out << describe(e);
}

Result<std::string> launcherConnectEndpointURL(std::string_view releaseEndpoint) {
  auto parsed = net::parseUrl(trimSpace(releaseEndpoint));
  if (!parsed)
    return fail(Error::wrap("parse launcher endpoint", std::move(parsed).error()));
  const std::string scheme = asciiLower(parsed->scheme);
  if (parsed->opaque || parsed->hostname.empty() || parsed->hasUserInfo ||
      (scheme != "http" && scheme != "https"))
    return fail("launcher endpoint cannot provide an ip.txt origin");
  return scheme + "://" + parsed->host + "/ip.txt";
}

net::HttpClientOptions launcherConnectEndpointClientOptions(const net::Url& origin) {
  return net::HttpClientOptions{
      .timeout = std::chrono::seconds(5),
      .redirectPolicy = [origin](const std::string& next,
                                 const std::vector<std::string>& via) -> Result<void> {
        if (via.size() >= kMaxRequests)
          return fail("ip.txt redirect limit exceeded");
        auto target = net::parseUrl(next);
        if (!target || !net::sameHTTPOrigin(*target, origin))
          return fail("ip.txt redirect changed origin");
        return {};
      },
  };
}

Result<launcherConnectEndpoint> fetchLauncherConnectEndpoint(const ContextPtr& ctx,
                                                             std::string_view releaseEndpoint) {
  SORN_ASSIGN(const std::string url, launcherConnectEndpointURL(releaseEndpoint));
  auto origin = net::parseUrl(url);
  if (!origin)
    return fail(Error::wrap("parse ip.txt URL", std::move(origin).error()));
  net::HttpClient client(launcherConnectEndpointClientOptions(*origin));
  return fetchLauncherConnectEndpointWithClient(ctx, client, url);
}

Result<launcherConnectEndpoint> fetchLauncherConnectEndpointWithClient(const ContextPtr& ctx,
                                                                       net::HttpClient& client,
                                                                       const std::string& url) {
  if (auto parsed = net::parseUrl(url); !parsed)
    return fail(Error::wrap("create ip.txt request", std::move(parsed).error()));
  auto response = client.get(
      ctx, url, {{"Accept", "text/plain"}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}});
  if (!response)
    return fail(Error::wrap("request ip.txt", std::move(response).error()));
  net::HttpResponse& res = **response;
  if (res.status() != 200)
    return fail(fmt::format("ip.txt request returned HTTP {}", res.status()));
  if (res.contentLength() > int64_t(kConnectEndpointLimit))
    return fail("ip.txt response is too large");
  auto body = net::readBody(res, kConnectEndpointLimit);
  if (!body)
    return fail(Error::wrap("read ip.txt", std::move(body).error()));
  if (body->exceeded)
    return fail("ip.txt response is too large");
  SORN_ASSIGN(auto target, parseLauncherConnectTarget(body->bytes));
  return launcherConnectEndpoint{
      .Host = std::move(target.Host), .Port = target.Port, .TLS = target.TLS};
}

Result<launcherConnectTarget> parseLauncherConnectTarget(std::string_view body) {
  std::string_view text = body;
  if (text.ends_with("\r\n"))
    text.remove_suffix(2);
  else if (text.ends_with('\n'))
    text.remove_suffix(1);
  if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos)
    return fail("ip.txt must contain exactly one host:port transport endpoint");

  const size_t space = text.find(' ');
  if (space == std::string_view::npos || text.find(' ', space + 1) != std::string_view::npos ||
      text.find_first_of("\t\v\f") != std::string_view::npos || space == 0 ||
      space + 1 == text.size())
    return fail("ip.txt must contain host:port followed by ws or wss");
  const std::string_view hostPort = text.substr(0, space);
  const std::string_view transport = text.substr(space + 1);

  const auto split = splitHostPort(hostPort);
  if (!split || split->host.empty() || split->port.empty())
    return fail("ip.txt must contain one host:port transport endpoint");
  const auto port = canonicalPort(split->port);
  if (!port)
    return fail("ip.txt port must be a canonical decimal value from 1 to 65535");
  if (transport != "ws" && transport != "wss")
    return fail("ip.txt transport must be ws or wss");

  std::string host(split->host);
  if (ipLiteralKind(host) != IpKind::None) {
    if (!canonicalIPv4(host))
      return fail("ip.txt literal address must be canonical IPv4");
  } else if (validLauncherDNSHostname(host)) {
    host = asciiLower(host);
  } else {
    return fail("ip.txt host must be canonical IPv4 or a valid ASCII DNS hostname");
  }
  return launcherConnectTarget{.Host = std::move(host), .Port = *port, .TLS = transport == "wss"};
}

bool validLauncherDNSHostname(std::string_view host) {
  if (host.empty() || host.size() > 253)
    return false;
  if (host.ends_with('.'))
    host.remove_suffix(1);
  bool letter = false;
  for (;;) {
    const size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (isAsciiLetter(c))
        letter = true;
      else if (!isAsciiDigit(c) && c != '-')
        return false;
    }
    if (dot == std::string_view::npos)
      break;
    host.remove_prefix(dot + 1);
  }
  return letter;
}

Result<launcherConnectEndpoint> validateLauncherConnectEndpoint(std::string_view host,
                                                                uint16_t port, bool tls) {
  const std::string text(host);
  if (ipLiteralKind(text) != IpKind::None) {
    if (!canonicalIPv4(text))
      return fail("game endpoint literal address must be canonical IPv4");
  } else if (!validLauncherDNSHostname(text)) {
    return fail("game endpoint host must be canonical IPv4 or a valid ASCII DNS hostname");
  }
  if (port == 0)
    return fail("game endpoint port must be from 1 to 65535");
  return launcherConnectEndpoint{.Host = text, .Port = port, .TLS = tls};
}

}  // namespace sorn::game
