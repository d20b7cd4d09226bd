#pragma once
// Manifest signatures: a canonical compact encoding of the decoded record, signed with Ed25519.

#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "release/manifest.h"

namespace sorn::release {

// The signed bytes: the record with an empty signature block, compact, every key present.
std::string launcherManifestBytes(const launcherManifest& m);
// 16 lower-case hex digits: the first 8 bytes of SHA-256 of the key.
std::string launcherKeyID(const crypto::PublicKey& key);

Result<void> verifyLauncherContentSignature(const crypto::PublicKey& key,
                                            const launcherManifest& m);
// decodeLauncherManifest and then verifyLauncherContentSignature, with the same errors, the
// manifest rules run once.
Result<launcherManifest> decodeSignedLauncherManifest(const ReadFn& read,
                                                      const crypto::PublicKey& key,
                                                      int64_t declaredSize = -1);
// With the build's key (buildconfig::PublicKey); its error is returned unchanged.
Result<void> verifyLauncherManifestSignature(const launcherManifest& m);
// Fills the signature block of `m` (algorithm, key identifier, lower-case hex value).
Result<void> signLauncherManifest(const crypto::PrivateKey& secret, launcherManifest& m);

}  // namespace sorn::release
