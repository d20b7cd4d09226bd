#pragma once
// The content engine check: download, decoding, signature and space rules run against built-in
// fixtures served on loopback. The first step of "--validate-update-engine".

#include <iosfwd>

#include "base/error.h"
#include "release/manifest.h"

namespace sorn::validation {

// Prints its summary line to `out` on success.
Result<void> validateLauncherContentEngine(std::ostream& out);

// Signs a one-file manifest with a fresh key and checks that verification accepts it, refuses
// six tampered copies, and that the decoder refuses three damaged documents.
Result<void> validateLauncherContentSignatures(const release::launcherFile& file);

}  // namespace sorn::validation
