#include "validation/content_release.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>

#include "backend/launcher_backend.h"
#include "base/context.h"
#include "base/text.h"
#include "engine/metadata.h"
#include "launcherinstance/instance.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/files.h"
#include "release/content.h"
#include "release/game_client.h"
#include "release/signature.h"
#include "validation/fixtures.h"
#include "validation/flag_set.h"

namespace sorn::validation {

namespace {

constexpr auto kDeadline = std::chrono::minutes(30);
constexpr std::string_view kCustomSettings = "custom-user-settings";

bool asciiEqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// GET <endpoint>/manifest.json with a plain client: no headers, no time limit but the run's.
Result<release::launcherManifest> fetchValidationManifest(const ContextPtr& ctx,
                                                          const std::string& endpoint,
                                                          const crypto::PublicKey& key) {
  net::HttpClient client;
  SORN_ASSIGN(std::unique_ptr<net::HttpResponse> response,
              client.get(ctx, endpoint + "/manifest.json"));
  if (response->status() != 200)
    return fail(fmt::format("validation manifest HTTP {}", response->status()));
  SORN_ASSIGN(
      release::launcherManifest manifest,
      release::decodeLauncherManifest([&](std::span<uint8_t> buf) { return response->read(buf); },
                                      response->contentLength()));
  SORN_TRY(release::verifyLauncherContentSignature(key, manifest));
  return manifest;
}

Result<void> checkNothingBesideLauncher(const std::string& launcherRoot,
                                        const release::launcherManifest& manifest) {
  if (platform::exists(platform::nativeJoin(launcherRoot, manifest.Executable)))
    return fail("content release installed the game beside the Launcher");
  if (platform::exists(engine::launcherControlPath(launcherRoot, {engine::kInstalledManifestName})))
    return fail("content release wrote game metadata beside the Launcher");
  return {};
}

// Every file and default hashed where the install put it.
Result<void> checkInstalledIdentity(const std::string& root,
                                    const release::launcherManifest& manifest) {
  for (const auto* list : {&manifest.files(), &manifest.defaults()}) {
    for (const release::launcherFile& file : *list) {
      auto hashed =
          release::hashFile(platform::nativeJoin(root, release::defaultTarget(file.Path)));
      if (!hashed || hashed->size != file.Size || hashed->sha256 != file.SHA256)
        return fail(fmt::format("installed release identity {}: {}", file.Path,
                                hashed ? "<nil>" : hashed.error().text()));
    }
  }
  return {};
}

// The record as the first launchers wrote it: schema 1, no download descriptors.
release::launcherManifest schemaOneRecord(release::launcherManifest manifest) {
  manifest.Schema = 1;
  manifest.DownloadProfile.clear();
  for (auto* list : {&manifest.Files, &manifest.Defaults})
    if (*list)
      for (release::launcherFile& file : **list)
        file.Download = {};
  return manifest;
}

}  // namespace

Result<void> checkIsolatedLoopbackEndpoint(std::string_view endpoint) {
  auto url = net::parseUrl(endpoint);
  if (!url || url->opaque || !asciiEqualFold(url->scheme, "http") || url->hasUserInfo ||
      url->hasQuery || url->hasFragment || (url->hostname != "127.0.0.1" && url->hostname != "::1"))
    return fail("content validation requires an isolated loopback HTTP endpoint");
  return {};
}

Result<crypto::PublicKey> parseValidationPublicKey(std::string_view hex) {
  crypto::PublicKey key;
  auto bytes = hexDecode(hex);
  if (!bytes || bytes->size() != key.size())
    return fail("invalid validation public key");
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<void> validateLauncherContentRelease(std::span<const std::string_view> args,
                                            std::ostream& out, std::ostream& err,
                                            const ValidationEngine& engine) {
  std::string endpoint, publicKeyHex;
  FlagSet flags("validate-content-release");
  flags.stringFlag("endpoint", &endpoint, "isolated loopback launcher endpoint");
  flags.stringFlag("public-key-hex", &publicKeyHex, "ephemeral validation public key");
  SORN_TRY(flags.parse(args, err));
  // The endpoint first: with both wrong, the endpoint is what the publisher must fix.
  SORN_TRY(checkIsolatedLoopbackEndpoint(endpoint));
  SORN_ASSIGN(const crypto::PublicKey key, parseValidationPublicKey(publicKeyHex));

  const ContextPtr ctx = Context::withTimeout(Context::background(), kDeadline);
  SORN_ASSIGN(const release::launcherManifest manifest,
              fetchValidationManifest(ctx, endpoint, key));

  SORN_ASSIGN(const TemporaryFolder launcherFolder,
              TemporaryFolder::create("launcher-content-release-install-"));
  const std::string& launcherRoot = launcherFolder.path();
  const std::string root = launcherinstance::GameRoot(launcherRoot);
  const backend::BackendConfig config{.Endpoint = endpoint, .PublicKey = key};
  const auto backend =
      backend::NewLauncherBackend(launcherRoot, root, backend::SkipSelfUpdateOnce::No,
                                  [config] { return Result<backend::BackendConfig>(config); });

  const auto started = Clock::now();
  // Repair: every file hashed, nothing trusted.
  SORN_TRY(engine.installFiles(*backend, ctx, root, config, backend::launcherUpdateMode::Repair,
                               manifest));
  SORN_TRY(checkNothingBesideLauncher(launcherRoot, manifest));
  SORN_TRY(checkInstalledIdentity(root, manifest));

  SORN_ASSIGN(const release::launcherManifest installed,
              engine::readInstalledLauncherManifest(root));
  SORN_TRY(release::verifyLauncherContentSignature(key, installed));

  // Metadata of the first launchers must never let a later run skip hashing.
  SORN_TRY(
      engine::writeJSONFile(engine::launcherControlPath(root, {engine::kInstalledManifestName}),
                            schemaOneRecord(installed)));
  if (engine.readTrustedInstall(root, endpoint, key).Trusted)
    return fail("schema-1 installed metadata was trusted");

  // A second run hashes everything, downloads nothing, and keeps the player's settings.
  SORN_TRY(writeLauncherValidationFile(root, game::kSettingsFile, kCustomSettings));
  SORN_TRY(engine.installFiles(*backend, ctx, root, config, backend::launcherUpdateMode::Install,
                               manifest));
  SORN_TRY(assertLauncherValidationFile(root, game::kSettingsFile, kCustomSettings));

  out << fmt::format(
      "launcher content release validation passed: files={} defaults={} elapsed={} "
      "fresh-install schema1-full-scan-no-op defaults-preserved signed-metadata\n",
      manifest.files().size(), manifest.defaults().size(), formatElapsed(Clock::now() - started));
  return {};
}

}  // namespace sorn::validation
