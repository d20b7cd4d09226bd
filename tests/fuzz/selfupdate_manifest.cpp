// The self-update manifest as the update check reads it from the server, then checks it under
// the fuzzers' fixed key. What reads must come back unchanged from the job file's form, its
// signed bytes must be the record with a blank signature, and signing it with the key must
// leave only the rules of the record itself to refuse it.

#include "backend/self_update.h"
#include "base/json.h"
#include "fuzz_target.h"
#include "selfupdate/records.h"

namespace sorn::fuzz {
namespace {

selfupdate::Manifest reread(const std::string& text, std::string_view form) {
  auto doc = json::parse(text);
  requireOk(doc, std::string(form) + " form is not JSON");
  selfupdate::Manifest m;
  requireOk(selfupdate::decodeJSON(doc->root(), m), std::string(form) + " form does not read");
  return m;
}

}  // namespace

void fuzzInput(std::string_view bytes) {
  auto manifest = backend::decodeSelfUpdateManifest(bytes);
  if (!manifest)
    return;
  const crypto::KeyPair& keys = fixedKeys();
  auto valid = selfupdate::ValidateManifest(keys.publicKey, *manifest);

  json::Writer indented(json::Writer::Style::Indented);
  selfupdate::encodeJSON(indented, *manifest);
  require(reread(indented.str(), "the job's") == *manifest, "the job's form reads differently");
  selfupdate::Manifest blank = *manifest;
  blank.Signature = {};
  const std::string signedBytes = selfupdate::ManifestBytes(*manifest);
  require(reread(signedBytes, "the signed") == blank, "the signed bytes read differently");

  selfupdate::Manifest signedManifest = *manifest;
  requireOk(selfupdate::SignManifest(keys.privateKey, signedManifest), "sign");
  auto signedValid = selfupdate::ValidateManifest(keys.publicKey, signedManifest);
  if (valid)
    require(signedValid.has_value(), "a valid manifest signed again does not verify");
  if (!signedValid) {
    const std::string& why = signedValid.error().text();
    require(why == "self-update manifest metadata is invalid" || why.starts_with("launcher: ") ||
                why.starts_with("updater: "),
            "a manifest signed with the key fails its signature: " + why);
    return;
  }
  selfupdate::Manifest changed = signedManifest;
  changed.Launcher.Size = changed.Launcher.Size == 1 ? 2 : 1;
  require(!selfupdate::ValidateManifest(keys.publicKey, changed),
          "a changed launcher size still verifies");
}

}  // namespace sorn::fuzz
