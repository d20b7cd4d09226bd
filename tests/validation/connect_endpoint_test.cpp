#include "validation/connect_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/text.h"
#include "game/connect_endpoint.h"
#include "net/http_client.h"

namespace sorn::validation {
namespace {

TEST(ConnectEndpointValidation, PassesWithTheRealRules) {
  auto flow = validateLauncherConnectEndpointFlow();
  EXPECT_TRUE(flow) << flow.error().text();
}

// Faulty rules, each caught by the first scenario that meets them with its message; the later
// scenarios do not run (counted through the fetches).
TEST(ConnectEndpointValidation, CatchesFaultyRulesAndStopsThere) {
  std::atomic<int> fetches{0};
  const ValidationEngine real;
  auto withParse = [&](ValidationEngine::ParseConnectTarget parse) {
    ValidationEngine e;
    e.parseConnectTarget = std::move(parse);
    e.fetchConnectEndpoint = [&](const ContextPtr& ctx, std::string_view endpoint) {
      ++fetches;
      return real.fetchConnectEndpoint(ctx, endpoint);
    };
    return e;
  };
  auto withFetch = [&](ValidationEngine::FetchConnectEndpoint fetch) {
    ValidationEngine e;
    e.fetchConnectEndpoint = [&, fetch](const ContextPtr& ctx, std::string_view endpoint) {
      ++fetches;
      return fetch(ctx, endpoint);
    };
    return e;
  };
  auto ipTxtUrl = [](std::string_view endpoint) {
    return *game::launcherConnectEndpointURL(endpoint);
  };

  struct Case {
    ValidationEngine engine;
    std::string want;
    int fetches;
  };
  const Case cases[] = {
      // A byte-order mark taken for part of the line ending.
      {withParse([](std::string_view body) {
         if (body.starts_with("\xef\xbb\xbf"))
           body.remove_prefix(3);
         return game::parseLauncherConnectTarget(body);
       }),
       R"(invalid ip.txt body "\ufeff127.0.0.1:23001 ws" was accepted)", 0},
      // Host names kept as written.
      {withParse([](std::string_view body) -> Result<game::launcherConnectTarget> {
         SORN_ASSIGN(auto target, game::parseLauncherConnectTarget(body));
         const std::string lower = asciiLower(body);
         target.Host = std::string(body.substr(lower.find(target.Host), target.Host.size()));
         return target;
       }),
       R"(valid ip.txt body "Play.Sorn-MMO.Example:65535 wss\r\n" parsed as )"
       "{Host:Play.Sorn-MMO.Example Port:65535 TLS:true}",
       0},
      // A request without "Pragma" meets the server's 400.
      {withFetch([&](const ContextPtr& ctx,
                     std::string_view endpoint) -> Result<game::launcherConnectEndpoint> {
         net::HttpClient client;
         SORN_ASSIGN(auto res,
                     client.get(ctx, ipTxtUrl(endpoint),
                                {{"Accept", "text/plain"}, {"Cache-Control", "no-cache"}}));
         if (res->status() != 200)
           return fail("ip.txt request returned HTTP " + std::to_string(res->status()));
         SORN_ASSIGN(auto body, net::readBody(*res, game::kConnectEndpointLimit));
         SORN_ASSIGN(auto target, game::parseLauncherConnectTarget(body.bytes));
         return game::launcherConnectEndpoint{target.Host, target.Port, target.TLS};
       }),
       "fetch valid ip.txt={Host: Port:0 TLS:false} err=ip.txt request returned HTTP 400", 1},
      // Redirects followed to any origin.
      {withFetch([&](const ContextPtr& ctx, std::string_view endpoint) {
         net::HttpClient client;
         return game::fetchLauncherConnectEndpointWithClient(ctx, client, ipTxtUrl(endpoint));
       }),
       "cross-origin ip.txt redirect was accepted", 3},
  };
  for (const auto& [engine, want, wantFetches] : cases) {
    fetches = 0;
    auto flow = validateLauncherConnectEndpointFlow(engine);
    ASSERT_FALSE(flow) << want;
    EXPECT_EQ(flow.error().text(), want);
    EXPECT_EQ(fetches.load(), wantFetches) << want;
  }

  // A fetch that does not hand on the operation's cancellation.
  auto flow = validateLauncherConnectEndpointFlow(
      withFetch([](const ContextPtr&, std::string_view endpoint) {
        return game::fetchLauncherConnectEndpoint(Context::background(), endpoint);
      }));
  ASSERT_FALSE(flow);
  EXPECT_TRUE(flow.error().text().starts_with("cancelled ip.txt request error=request ip.txt: "))
      << flow.error().text();
}

}  // namespace
}  // namespace sorn::validation
