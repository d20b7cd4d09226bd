// The game release manifest as the server sends it: read whole and, as the fetch does, from a
// stream in pieces; decoded strictly and validated. A manifest that decodes must come back
// unchanged from each of its encodings: the server's compact form, the installed file's
// indented form and the signed bytes.

#include "release/manifest.h"
#include "base/json.h"
#include "fuzz_target.h"
#include "release/signature.h"

namespace sorn::fuzz {
namespace {

void requireSameRecord(const std::string& encoded, const release::launcherManifest& m,
                       std::string_view form) {
  auto again = release::decodeLauncherManifest(encoded);
  requireOk(again, std::string(form) + " form does not decode");
  require(*again == m, std::string(form) + " form decodes to another record");
}

}  // namespace

void fuzzInput(std::string_view bytes) {
  auto whole = release::decodeLauncherManifest(bytes);
  auto streamed = release::decodeLauncherManifest(piecewise(bytes));
  require(whole.has_value() == streamed.has_value(), "read whole and from a stream differ");
  if (!whole) {
    require(whole.error().text() == streamed.error().text(),
            "read whole and from a stream fail differently");
    return;
  }
  require(*whole == *streamed, "read whole and from a stream give other records");

  json::Writer compact(json::Writer::Style::Compact);
  release::writeLauncherManifestJson(compact, *whole);
  requireSameRecord(compact.str(), *whole, "compact");
  json::Writer indented(json::Writer::Style::Indented);
  release::writeLauncherManifestJson(indented, *whole);
  requireSameRecord(indented.str(), *whole, "indented");

  // The signed bytes are the record with an empty signature block, itself a valid manifest.
  release::launcherManifest blank = *whole;
  blank.Signature = {};
  const std::string signedBytes = release::launcherManifestBytes(*whole);
  requireSameRecord(signedBytes, blank, "signed");
  require(release::launcherManifestBytes(blank) == signedBytes,
          "signed bytes depend on the signature block");
}

}  // namespace sorn::fuzz
