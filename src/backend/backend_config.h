#pragma once
// The one seam through which the build configuration reaches the backend. The product uses
// the embedded configuration; tests and the validation modes give their own endpoint and key.

#include <functional>
#include <string>

#include "base/crypto.h"
#include "base/error.h"

namespace sorn::backend {

struct BackendConfig {
  std::string Endpoint;  // the release endpoint, without a trailing "/"
  crypto::PublicKey PublicKey{};
};

// Called from operation tasks, possibly more than once per operation; must be thread-safe.
using ConfigSource = std::function<Result<BackendConfig>()>;

// The embedded configuration: buildconfig::Load, then buildconfig::PublicKey; their errors
// are returned unchanged.
Result<BackendConfig> loadEmbeddedBackendConfig();

}  // namespace sorn::backend
