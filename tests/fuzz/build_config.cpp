// "launcher-build.json" as the launcher reads the copy embedded in it, once. A configuration it
// accepts names an endpoint from which every address the launcher asks for can be made.

#include "base/text.h"
#include "buildconfig/config.h"
#include "fuzz_target.h"
#include "game/connect_endpoint.h"
#include "net/url.h"
#include "notices/fetch.h"

namespace sorn::fuzz {

void fuzzInput(std::string_view bytes) {
  const std::string text(bytes);
  buildconfig::OnceConfig once([&]() -> Result<std::string> { return text; });
  const Result<buildconfig::Config>& config = once.get();
  require(&once.get() == &config, "a second read gives another result");
  if (!config)
    return;

  const std::string& endpoint = config->Endpoint;
  require(trimSpace(endpoint) == endpoint && !endpoint.ends_with('/'),
          "the endpoint keeps blanks or a final slash");
  auto key = hexDecode(config->PublicKeyHex);
  require(key && key->size() == 32, "the key is not 32 bytes");
  auto url = net::parseUrl(endpoint + "/manifest.json");
  requireOk(url, "the manifest address");
  require(asciiLower(url->scheme) == "https" ||
              (config->AllowInsecureHTTP && net::isLoopbackLiteral(url->hostname)),
          "plain http off the loopback address, or without the flag");
  requireOk(game::launcherConnectEndpointURL(endpoint), "the ip.txt address");
  requireOk(notices::launcherNoticeURL(endpoint), "the noti.json address");
}

}  // namespace sorn::fuzz
