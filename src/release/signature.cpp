// Manifest signatures. The signature covers a canonical re-encoding of the decoded record, so
// how a server formats the document never matters, while every value does.

#include "release/signature.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"

namespace sorn::release {

namespace {

constexpr std::string_view kAlgorithm = "ed25519";

}  // namespace

std::string launcherKeyID(const crypto::PublicKey& key) {
  return crypto::ed25519KeyID(key);
}

namespace {

// The signature check on a record that has passed the manifest rules.
Result<void> checkSignature(const crypto::PublicKey& key, const launcherManifest& m) {
  if (m.Signature.Algorithm != kAlgorithm || m.Signature.KeyID != launcherKeyID(key))
    return fail("unsupported launcher manifest signature");
  std::optional<std::vector<uint8_t>> value = hexDecode(m.Signature.Value);
  crypto::Signature sig;
  if (!value || value->size() != sig.size())
    return fail("launcher manifest signature verification failed");
  std::copy(value->begin(), value->end(), sig.begin());
  if (!crypto::ed25519Verify(key, crypto::bytesOf(launcherManifestBytes(m)), sig))
    return fail("launcher manifest signature verification failed");
  return {};
}

}  // namespace

Result<void> verifyLauncherContentSignature(const crypto::PublicKey& key,
                                            const launcherManifest& m) {
  SORN_TRY(validateLauncherManifest(m));
  return checkSignature(key, m);
}

Result<launcherManifest> decodeSignedLauncherManifest(const ReadFn& read,
                                                      const crypto::PublicKey& key,
                                                      int64_t declaredSize) {
  SORN_ASSIGN(launcherManifest m, decodeLauncherManifest(read, declaredSize));
  SORN_TRY(checkSignature(key, m));
  return m;
}

Result<void> signLauncherManifest(const crypto::PrivateKey& secret, launcherManifest& m) {
  SORN_ASSIGN(crypto::PublicKey key, crypto::ed25519PublicFromPrivate(secret));
  m.Signature = {};
  SORN_ASSIGN(crypto::Signature sig,
              crypto::ed25519Sign(secret, crypto::bytesOf(launcherManifestBytes(m))));
  m.Signature.Algorithm = std::string(kAlgorithm);
  m.Signature.KeyID = launcherKeyID(key);
  m.Signature.Value = hexEncode(sig);
  return {};
}

}  // namespace sorn::release
