// Steps that the launch and notices features fill in. Until each
// lands, its step does nothing and the flows around it go on as if it had nothing to do.

#include "backend/launcher_backend.h"

namespace sorn::backend {

// The notices feature: a fetch of noti.json on a task of its own, published only when it is
// still the newest (noticeMu_, noticeGeneration_).
void LauncherBackend::startNoticeRefresh() {}

// The launch feature: the check-and-launch operation. Refused until it lands, without
// starting an operation or changing the state.
Result<void> LauncherBackend::LaunchGame() {
  return std::unexpected(Error("game launch is not available in this build"));
}

}  // namespace sorn::backend
