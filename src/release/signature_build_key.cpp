// Verification under the key this build was made with.

#include "buildconfig/config.h"
#include "release/signature.h"

namespace sorn::release {

Result<void> verifyLauncherManifestSignature(const launcherManifest& m) {
  SORN_ASSIGN(crypto::PublicKey key, buildconfig::PublicKey());
  return verifyLauncherContentSignature(key, m);
}

}  // namespace sorn::release
