// The request for the signed game release manifest.

#include "release/fetch.h"

#include <fmt/format.h>

#include <chrono>

#include "net/http_client.h"
#include "release/signature.h"

namespace sorn::release {

Result<launcherManifest> fetchLauncherManifest(const ContextPtr& ctx, const std::string& endpoint,
                                               const crypto::PublicKey& key) {
  // A client for this one fetch: 30 s for everything, body included; default redirects; gzip
  // offered and undone before the size limit sees the document.
  net::HttpClient client(net::HttpClientOptions{.timeout = std::chrono::seconds(30)});
  SORN_ASSIGN(std::unique_ptr<net::HttpResponse> response,
              client.get(ctx, endpoint + "/manifest.json",
                         {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}}));
  if (response->status() != 200)
    return fail(fmt::format("manifest request returned HTTP {}", response->status()));
  return decodeSignedLauncherManifest([&](std::span<uint8_t> buf) { return response->read(buf); },
                                      key, response->contentLength());
}

}  // namespace sorn::release
