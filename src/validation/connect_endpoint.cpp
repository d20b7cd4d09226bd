#include "validation/connect_endpoint.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "game/connect_endpoint.h"
#include "game/launch.h"
#include "net/test_server.h"
#include "release/game_client.h"
#include "validation/fixtures.h"

namespace sorn::validation {
namespace {

using game::launcherConnectEndpoint;
using game::launcherConnectTarget;

// Example names: H1 for the valid domain endpoint, H2 behind the same-origin redirect.
constexpr std::string_view kDomainHost = "play.sorn-mmo.example";
constexpr std::string_view kRedirectedHost = "relay.sorn-mmo.example";

struct ValidBody {
  std::string body;
  launcherConnectTarget want;
};

const std::vector<ValidBody>& validBodies() {
  static const std::vector<ValidBody> bodies = {
      {"127.0.0.1:23001 ws", {"127.0.0.1", 23001, false}},
      {"gs1:1 ws\n", {"gs1", 1, false}},
      {"Play.Sorn-MMO.Example:65535 wss\r\n", {"play.sorn-mmo.example", 65535, true}},
      {"play.sorn-mmo.example.:443 wss", {"play.sorn-mmo.example.", 443, true}},
  };
  return bodies;
}

const std::vector<std::string>& invalidBodies() {
  static const std::vector<std::string> bodies = {
      "",
      "127.0.0.1",
      " 127.0.0.1:23001 ws",
      "127.0.0.1:23001 ws ",
      "\xef\xbb\xbf"
      "127.0.0.1:23001 ws",
      "127.0.0.1:23001 ws\r",
      "127.0.0.1:23001 ws\n192.0.2.1:23001 ws\n",
      "http://play.sorn-mmo.example:23001",
      "[2001:db8::1]:23001",
      "127.0.0.1:23001 ftp",
      "127.0.0.1:23001 WSS",
      "127.0.0.1:23001\tws",
      "127.0.0.1:0",
      "127.0.0.1:65536",
      "127.0.0.1:023001",
      "127.0.0.1:+23001",
      ":23001",
      "bad_host:23001",
      "-bad.example:23001",
      "127.000.000.001:23001",
      "256.0.0.1:23001",
  };
  return bodies;
}

template <class Record>
std::string recordText(const Result<Record>& r) {
  return game::describe(r ? *r : Record{});
}

template <class T>
std::string errText(const Result<T>& r) {
  return r ? "<nil>" : r.error().text();
}

// Fetches ip.txt for `server`'s release folder and stops the server before anything is compared.
Result<launcherConnectEndpoint> fetchFrom(const ValidationEngine& engine, net::TestServer& server) {
  auto fetched =
      engine.fetchConnectEndpoint(Context::background(), server.baseUrl() + "/launcher/v1");
  server.stop();
  return fetched;
}

void redirect(httplib::Response& res, const std::string& location) {
  res.status = 302;
  res.set_header("Location", location);
}

Result<void> validateConnectEndpointURL() {
  auto url = game::launcherConnectEndpointURL("https://updates.sorn-mmo.example:8443/launcher/v1/");
  if (!url)
    return fail(Error::wrap("derive ip.txt URL", std::move(url).error()));
  if (*url != "https://updates.sorn-mmo.example:8443/ip.txt")
    return fail(fmt::format("ip.txt URL={}", quoteText(*url)));
  return {};
}

Result<void> validateConnectBodies(const ValidationEngine& engine) {
  for (const auto& [body, want] : validBodies()) {
    auto parsed = engine.parseConnectTarget(body);
    if (!parsed)
      return fail(fmt::format("valid ip.txt body {} was rejected: {}", quoteText(body),
                              parsed.error().text()));
    if (*parsed != want)
      return fail(fmt::format("valid ip.txt body {} parsed as {}", quoteText(body),
                              game::describe(*parsed)));
  }
  for (const std::string& body : invalidBodies())
    if (engine.parseConnectTarget(body))
      return fail(fmt::format("invalid ip.txt body {} was accepted", quoteText(body)));
  return {};
}

Result<void> validateConnectEndpointCheckAndArgs() {
  const std::string host(kDomainHost);
  auto domain = game::validateLauncherConnectEndpoint(host, 443, true);
  if (!domain || *domain != launcherConnectEndpoint{host, 443, true})
    return fail(
        fmt::format("validate domain endpoint={} err={}", recordText(domain), errText(domain)));
  if (game::validateLauncherConnectEndpoint("bad_host", 443, true))
    return fail("invalid DNS hostname was accepted");

  const std::vector<std::string> signedArgs = {std::string(game::kLaunchArgument)};
  const auto args = game::launcherGameLaunchArgs(signedArgs, host, 443, true);
  std::string joined;
  for (const std::string& arg : args)
    joined += (joined.empty() ? "" : ",") + arg;
  const std::string want =
      fmt::format("{},sorn-connect-host={},sorn-connect-port=443,sorn-connect-tls=1",
                  game::kLaunchArgument, host);
  if (joined != want)
    return fail(fmt::format("dynamic game launch arguments={}", formatList(args)));
  if (signedArgs != std::vector<std::string>{std::string(game::kLaunchArgument)})
    return fail("dynamic game launch arguments mutated the signed manifest arguments");
  return {};
}

Result<void> validateConnectEndpointFetches(const ValidationEngine& engine) {
  const std::string domain(kDomainHost), relay(kRedirectedHost);
  {
    net::TestServer server([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/ip.txt" && req.get_header_value("Cache-Control") == "no-cache" &&
          req.get_header_value("Pragma") == "no-cache" &&
          req.get_header_value("Accept") == "text/plain") {
        res.set_content(domain + ":443 wss\n", "application/octet-stream");
        return;
      }
      res.status = 400;
      res.set_content("invalid ip.txt request", "text/plain");
    });
    auto fetched = fetchFrom(engine, server);
    if (!fetched || *fetched != launcherConnectEndpoint{domain, 443, true})
      return fail(
          fmt::format("fetch valid ip.txt={} err={}", recordText(fetched), errText(fetched)));
  }
  {
    net::TestServer server([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/ip.txt")
        return redirect(res, "/resolved-ip.txt");
      res.set_content(relay + ":24000 ws", "text/plain");
    });
    auto fetched = fetchFrom(engine, server);
    if (!fetched || *fetched != launcherConnectEndpoint{relay, 24000, false})
      return fail(fmt::format("follow same-origin ip.txt redirect={} err={}", recordText(fetched),
                              errText(fetched)));
  }
  {
    net::TestServer other([](const httplib::Request&, httplib::Response& res) {
      res.set_content("203.0.113.10:23001 ws", "text/plain");
    });
    const std::string otherIpTxt = other.baseUrl() + "/ip.txt";
    net::TestServer server(
        [&](const httplib::Request&, httplib::Response& res) { redirect(res, otherIpTxt); });
    auto fetched = fetchFrom(engine, server);
    other.stop();
    if (fetched)
      return fail("cross-origin ip.txt redirect was accepted");
  }
  {
    net::TestServer server([](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("missing", "text/plain");
    });
    if (fetchFrom(engine, server))
      return fail("non-200 ip.txt response was accepted");
  }
  {
    net::TestServer server([](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(game::kConnectEndpointLimit + 1, 'a'), "text/plain");
    });
    if (fetchFrom(engine, server))
      return fail("oversized ip.txt response was accepted");
  }
  auto cancelled = Context::withCancel(Context::background());
  cancelled->cancel();
  auto fetched = engine.fetchConnectEndpoint(cancelled, "http://127.0.0.1:1/launcher/v1");
  if (fetched || !fetched.error().is(Errc::Canceled))
    return fail(fmt::format("cancelled ip.txt request error={}", errText(fetched)));
  return {};
}

}  // namespace

Result<void> validateLauncherConnectEndpointFlow(const ValidationEngine& engine) {
  SORN_TRY(validateConnectEndpointURL());
  SORN_TRY(validateConnectBodies(engine));
  SORN_TRY(validateConnectEndpointCheckAndArgs());
  return validateConnectEndpointFetches(engine);
}

}  // namespace sorn::validation
