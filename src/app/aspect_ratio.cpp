#include "app/aspect_ratio.h"

namespace sorn::app {
namespace {

// The window procedure computes on 32-bit integers that wrap; so do we, without the
// undefined behaviour of a signed overflow.
int32_t wrap(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
int32_t sub(int32_t a, int32_t b) {
  return wrap(int64_t(a) - b);
}
int32_t add(int32_t a, int32_t b) {
  return wrap(int64_t(a) + b);
}
int32_t mul(int32_t a, int32_t b) {
  return wrap(int64_t(a) * b);
}
int32_t abs32(int32_t v) {
  return v < 0 ? wrap(-int64_t(v)) : v;
}

}  // namespace

void constrainLauncherRect(const LauncherRect& window, const LauncherRect& client, int32_t edge,
                           LauncherRect& proposed) {
  const int32_t clientWidth = sub(client.right, client.left);
  const int32_t clientHeight = sub(client.bottom, client.top);
  const int32_t frameWidth = sub(sub(window.right, window.left), clientWidth);
  const int32_t frameHeight = sub(sub(window.bottom, window.top), clientHeight);

  const int32_t pw = sub(sub(proposed.right, proposed.left), frameWidth);
  const int32_t ph = sub(sub(proposed.bottom, proposed.top), frameHeight);
  if (pw < 1 || ph < 1)
    return;

  bool widthLeads;
  switch (edge) {
    case kSizeTopLeft:
    case kSizeTopRight:
    case kSizeBottomLeft:
    case kSizeBottomRight:
      // The drag's larger change in 16:9 terms leads.
      widthLeads = mul(9, abs32(sub(pw, clientWidth))) >= mul(16, abs32(sub(ph, clientHeight)));
      break;
    case kSizeLeft:
    case kSizeRight:
      widthLeads = true;
      break;
    default:
      widthLeads = false;
  }

  if (widthLeads) {
    const int32_t height = add(add(mul(9, pw), 8) / 16, frameHeight);
    if (edge == kSizeTop || edge == kSizeTopLeft || edge == kSizeTopRight)
      proposed.top = sub(proposed.bottom, height);
    else
      proposed.bottom = add(proposed.top, height);
  } else {
    const int32_t width = add(add(mul(16, ph), 4) / 9, frameWidth);
    if (edge == kSizeLeft || edge == kSizeTopLeft || edge == kSizeBottomLeft)
      proposed.left = sub(proposed.right, width);
    else
      proposed.right = add(proposed.left, width);
  }
}

Result<void> AspectRatioConstraint::install() {
  std::lock_guard lock(mu_);
  if (window_)
    return {};
  void* window = hooks_.findWindow ? hooks_.findWindow() : nullptr;
  if (!window)
    return std::unexpected(Error("launcher window is not ready"));
  if (!hooks_.install || !hooks_.install(window))
    return std::unexpected(Error("could not install launcher resize handler"));
  window_ = window;
  return {};
}

void AspectRatioConstraint::uninstall() {
  std::lock_guard lock(mu_);
  if (window_ && hooks_.uninstall)
    hooks_.uninstall(window_);
  window_ = nullptr;
}

bool AspectRatioConstraint::installed() const {
  std::lock_guard lock(mu_);
  return window_ != nullptr;
}

namespace {

AspectRatioConstraint& processConstraint() {
  // Never destroyed: the shell's last callback may run while the process is ending.
  static auto* constraint = new AspectRatioConstraint(platformAspectRatioHooks());
  return *constraint;
}

}  // namespace

Result<void> installAspectRatioConstraint() {
  return processConstraint().install();
}

void uninstallAspectRatioConstraint() {
  processConstraint().uninstall();
}

}  // namespace sorn::app
