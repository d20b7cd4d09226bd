#pragma once
// The game server endpoint: "ip.txt" at the release server's origin, fetched fresh before every
// launch, accepted only in one strict one-line form ("host:port ws" or "host:port wss").

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "net/url.h"

namespace sorn::game {

// The parsed content of ip.txt.
struct launcherConnectTarget {
  std::string Host;  // canonical IPv4 as written, or a DNS host name in lower case
  uint16_t Port = 0;
  bool TLS = false;  // "wss"

  bool operator==(const launcherConnectTarget&) const = default;
};

// The endpoint handed to the game client.
struct launcherConnectEndpoint {
  std::string Host;
  uint16_t Port = 0;
  bool TLS = false;

  bool operator==(const launcherConnectEndpoint&) const = default;
};

// The records with their field names: {Host:127.0.0.1 Port:23001 TLS:false}.
std::string describe(const launcherConnectTarget& t);
std::string describe(const launcherConnectEndpoint& e);
std::ostream& operator<<(std::ostream& out, const launcherConnectTarget& t);
std::ostream& operator<<(std::ostream& out, const launcherConnectEndpoint& e);

// Larger bodies are refused.
inline constexpr size_t kConnectEndpointLimit = 265;

// The ip.txt URL at the origin of the release endpoint (its path, query and fragment dropped).
Result<std::string> launcherConnectEndpointURL(std::string_view releaseEndpoint);

// Fetches and parses ip.txt for the release endpoint with a client of its own: 5 s for
// everything, redirects followed only within the origin of the ip.txt URL and at most 9 of
// them. A cancellation of `ctx` ends it at once and stays recognisable (Errc::Canceled).
Result<launcherConnectEndpoint> fetchLauncherConnectEndpoint(const ContextPtr& ctx,
                                                             std::string_view releaseEndpoint);
// The client fetchLauncherConnectEndpoint uses, judging redirects against `origin`.
net::HttpClientOptions launcherConnectEndpointClientOptions(const net::Url& origin);
// The request, status and size checks and the parse, with the caller's client.
Result<launcherConnectEndpoint> fetchLauncherConnectEndpointWithClient(const ContextPtr& ctx,
                                                                       net::HttpClient& client,
                                                                       const std::string& url);

// The body's one line; errors carry the product's texts.
Result<launcherConnectTarget> parseLauncherConnectTarget(std::string_view body);
// An ASCII DNS host name: 1 to 253 bytes, labels of 1 to 63 letters, digits and inner hyphens,
// one trailing dot allowed, at least one letter somewhere.
bool validLauncherDNSHostname(std::string_view host);
// The check right before the client starts; gives the same values back.
Result<launcherConnectEndpoint> validateLauncherConnectEndpoint(std::string_view host,
                                                                uint16_t port, bool tls);

}  // namespace sorn::game
