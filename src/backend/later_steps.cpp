// Steps that the launch feature fills in. Until it
// lands, its step does nothing and the flows around it go on as if it had nothing to do.

#include "backend/launcher_backend.h"

namespace sorn::backend {

// The launch feature: the check-and-launch operation. Refused until it lands, without
// starting an operation or changing the state.
Result<void> LauncherBackend::LaunchGame() {
  return std::unexpected(Error("game launch is not available in this build"));
}

}  // namespace sorn::backend
