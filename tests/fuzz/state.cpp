// "state.json" as the launcher reads it from the player's disk, beside a trusted installed
// manifest. What reads must be written back by the commit's writer unchanged, and the
// installation may be trusted only when the state names the configured endpoint and the
// installed manifest's signature, byte for byte.

#include "engine/metadata.h"
#include "fuzz_target.h"

namespace sorn::fuzz {

void fuzzInput(std::string_view bytes) {
  const std::string root = freshFolder("game");
  const std::string path = engine::launcherControlPath(root, {engine::kLauncherStateName});
  writeFile(path, bytes);
  const release::launcherManifest& installed = fixedSignedManifest();
  requireOk(engine::writeJSONFile(
                engine::launcherControlPath(root, {engine::kInstalledManifestName}), installed),
            "write the installed manifest");

  const engine::launcherInstall install =
      engine::readTrustedLauncherInstall(root, kEndpoint, fixedKeys().publicKey);
  auto state = engine::readInstallState(root);
  if (!state) {
    require(!install.Trusted, "an unreadable state is trusted");
    return;
  }
  require(install.State == *state, "the trust rule reads another state");
  require(install.Trusted == (state->Endpoint == kEndpoint &&
                              state->ManifestSignature == installed.Signature.Value),
          install.Trusted ? "a state for another endpoint or release is trusted"
                          : "the state of the installed release is not trusted");

  requireOk(engine::writeJSONFile(path, *state), "write the state");
  auto again = engine::readInstallState(root);
  requireOk(again, "a written state does not read");
  require(*again == *state, "a written state reads as another record");
}

}  // namespace sorn::fuzz
