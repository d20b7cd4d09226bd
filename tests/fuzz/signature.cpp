// Signed manifests under the fuzzers' fixed key: the fetch's decode-and-verify, and the check of
// an installed manifest, whose reader keeps what it can. The signed bytes are a canonical
// compact encoding of the record; signing any valid record with the key must make it verify,
// after the way to the launcher and back as JSON too, and any changed value must not.

#include <algorithm>

#include "base/json.h"
#include "fuzz_target.h"
#include "release/manifest.h"
#include "release/signature.h"

namespace sorn::fuzz {
namespace {

std::string compactJson(const release::launcherManifest& m) {
  json::Writer w(json::Writer::Style::Compact);
  release::writeLauncherManifestJson(w, m);
  return w.take();
}

void checkSignedBytes(const release::launcherManifest& m) {
  const std::string signedBytes = release::launcherManifestBytes(m);
  auto doc = json::parse(signedBytes);
  requireOk(doc, "signed bytes are not JSON");
  auto reread = release::readLauncherManifestJson(doc->root());
  requireOk(reread, "signed bytes do not read strictly");
  release::launcherManifest blank = m;
  blank.Signature = {};
  require(*reread == blank, "signed bytes read back as another record");
  require(release::launcherManifestBytes(*reread) == signedBytes, "signed bytes not canonical");
}

void checkSigning(const release::launcherManifest& m) {
  const crypto::KeyPair& keys = fixedKeys();
  release::launcherManifest signedManifest = m;
  requireOk(release::signLauncherManifest(keys.privateKey, signedManifest), "sign");
  auto verified = release::verifyLauncherContentSignature(keys.publicKey, signedManifest);
  require(verified.has_value() == release::validateLauncherManifest(m).has_value(),
          "a valid manifest signed with the key does not verify, or an invalid one does");
  if (!verified)
    return;

  auto fetched =
      release::decodeSignedLauncherManifest(piecewise(compactJson(signedManifest)), keys.publicKey);
  requireOk(fetched, "a signed manifest sent as JSON is refused");
  require(*fetched == signedManifest, "a signed manifest sent as JSON changes");

  release::launcherManifest changed = signedManifest;
  changed.Channel.push_back('x');
  require(!release::verifyLauncherContentSignature(keys.publicKey, changed),
          "a changed channel still verifies");
  changed = signedManifest;
  changed.Files =
      changed.Files ? std::nullopt : std::optional(std::vector<release::launcherFile>{});
  require(!release::verifyLauncherContentSignature(keys.publicKey, changed),
          "an absent list signed as empty, or the reverse, still verifies");
  std::transform(changed.Signature.Value.begin(), changed.Signature.Value.end(),
                 changed.Signature.Value.begin(), [](char c) { return char(std::toupper(c)); });
  changed.Files = signedManifest.Files;
  require(release::verifyLauncherContentSignature(keys.publicKey, changed).has_value(),
          "the signature in upper-case digits does not verify");
}

}  // namespace

void fuzzInput(std::string_view bytes) {
  const crypto::PublicKey& key = fixedKeys().publicKey;
  auto fetched = release::decodeSignedLauncherManifest(piecewise(bytes), key);

  auto doc = json::parseFirst(bytes);
  if (!doc)
    return;
  auto installed = release::readLauncherManifestJson(doc->doc.root(), json::UnknownKeys::Ignore);
  if (!installed)
    return;
  auto verified = release::verifyLauncherContentSignature(key, *installed);
  if (fetched) {
    require(*fetched == *installed, "the lenient reader gives another record");
    require(verified.has_value(), "a fetched manifest does not verify once installed");
  }
  checkSignedBytes(*installed);
  checkSigning(*installed);
}

}  // namespace sorn::fuzz
