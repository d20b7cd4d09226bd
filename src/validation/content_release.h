#pragma once
// "--validate-content-release": installs a release served on this machine into a throw-away
// launcher folder with the production engine, checks every installed file, and then checks a
// second run over the same folder (old metadata is not trusted, the player's settings stay).

#include <iosfwd>
#include <span>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "validation/validation_engine.h"

namespace sorn::validation {

// `args` are the words after the mode word. Prints the summary line to `out` on success, and
// the usage to `err` when the words cannot be parsed.
Result<void> validateLauncherContentRelease(std::span<const std::string_view> args,
                                            std::ostream& out, std::ostream& err,
                                            const ValidationEngine& engine = {});

// Plain http on 127.0.0.1 or ::1, any port and path, nothing else:
// "content validation requires an isolated loopback HTTP endpoint".
Result<void> checkIsolatedLoopbackEndpoint(std::string_view endpoint);
// 64 hexadecimal digits, either case: "invalid validation public key".
Result<crypto::PublicKey> parseValidationPublicKey(std::string_view hex);

}  // namespace sorn::validation
