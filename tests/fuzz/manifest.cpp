// The game release manifest as the server sends it: read whole and, as the fetch does, from a
// stream in pieces; decoded strictly and validated. A manifest that decodes must come back
// unchanged from each of its encodings: the server's compact form, the installed file's
// indented form and the signed bytes.

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "fuzz_target.h"
#include "release/manifest.h"
#include "release/signature.h"

namespace sorn::fuzz {
namespace {

// Pieces of 1, 3, 7, ... bytes: every boundary of the reader's buffer gets its turn.
release::ReadFn piecewise(std::string_view bytes) {
  return [bytes, offset = size_t{0}, piece = size_t{1}](std::span<uint8_t> buf) mutable {
    const size_t n = std::min({buf.size(), bytes.size() - offset, piece});
    std::memcpy(buf.data(), bytes.data() + offset, n);
    offset += n;
    piece = piece * 2 + 1;
    return Result<size_t>(n);
  };
}

void requireSameRecord(const std::string& encoded, const release::launcherManifest& m,
                       std::string_view form) {
  auto again = release::decodeLauncherManifest(encoded);
  requireOk(again, std::string(form) + " form does not decode");
  require(*again == m, std::string(form) + " form decodes to another record");
}

}  // namespace
}  // namespace sorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sorn;
  using namespace sorn::fuzz;
  const std::string_view bytes = asText(data, size);
  auto whole = release::decodeLauncherManifest(bytes);
  auto streamed = release::decodeLauncherManifest(piecewise(bytes));
  require(whole.has_value() == streamed.has_value(), "read whole and from a stream differ");
  if (!whole) {
    require(whole.error().text() == streamed.error().text(),
            "read whole and from a stream fail differently");
    return 0;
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
  return 0;
}
