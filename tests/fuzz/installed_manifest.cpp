// "installed-manifest.json" as the launcher reads it back from the player's disk: the lenient
// reader (unknown keys ignored, nothing validated yet), then the trust rule with a state that
// names it. What reads must be written back by the commit's writer unchanged, and trust must
// never be given to a manifest that breaks a rule or is not signed by the key.

#include "engine/metadata.h"
#include "fuzz_target.h"
#include "release/signature.h"

namespace sorn::fuzz {

void fuzzInput(std::string_view bytes) {
  const std::string root = freshFolder("game");
  const std::string path = engine::launcherControlPath(root, {engine::kInstalledManifestName});
  writeFile(path, bytes);

  auto manifest = engine::readInstalledLauncherManifest(root);
  if (!manifest)
    return;
  requireOk(engine::writeJSONFile(path, *manifest), "write the installed manifest");
  auto again = engine::readInstalledLauncherManifest(root);
  requireOk(again, "a written installed manifest does not read");
  require(*again == *manifest, "a written installed manifest reads as another record");

  engine::launcherStateFile state;
  state.Version = manifest->Version;
  state.Endpoint = std::string(kEndpoint);
  state.ManifestSignature = manifest->Signature.Value;
  requireOk(
      engine::writeJSONFile(engine::launcherControlPath(root, {engine::kLauncherStateName}), state),
      "write the state");
  const crypto::PublicKey& key = fixedKeys().publicKey;
  const engine::launcherInstall install = engine::readTrustedLauncherInstall(root, kEndpoint, key);
  require(install.Manifest == *manifest, "the trust rule reads another manifest");
  const bool authentic = release::verifyLauncherContentSignature(key, *manifest).has_value();
  require(install.Trusted == (authentic && !state.ManifestSignature.empty()),
          install.Trusted ? "an unsigned or invalid installed manifest is trusted"
                          : "a signed installed manifest with its state is not trusted");
}

}  // namespace sorn::fuzz
