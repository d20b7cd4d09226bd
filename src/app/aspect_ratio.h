#pragma once
// Keeps the launcher window's client area at 16:9 while the user resizes it.
//
// On Windows the window procedure is subclassed and every WM_SIZING rectangle goes through
// constrainLauncherRect; elsewhere the shell's sizing hook does the same for its own resizing.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "shell/shell.h"

namespace sorn::app {

// The launcher window's class name; the constraint finds the window by it.
inline constexpr std::string_view kLauncherWindowClass = "SornMMOLauncherWindow";

// A window rectangle in screen coordinates, as Windows' RECT; sizing edges as WM_SIZING's
// wParam.
using LauncherRect = shell::SizingRect;
using enum shell::SizingEdge;

// Corrects `proposed`, the whole window's rectangle while edge `edge` is dragged, so that the
// client area keeps 16:9. `window` and `client` are the current window and client rectangles
// (the frame is their difference). The dimension the drag changed leads; the edge under the
// pointer stays put. 32-bit arithmetic that wraps like the window procedure's.
void constrainLauncherRect(const LauncherRect& window, const LauncherRect& client, int32_t edge,
                           LauncherRect& proposed);

// The platform's part of the constraint. A window is an opaque handle; nullptr is none.
struct AspectRatioHooks {
  std::function<void*()> findWindow;            // the launcher window, by its class name
  std::function<bool(void* window)> install;    // false: could not install
  std::function<void(void* window)> uninstall;  // puts back what install replaced
};

// The installation record, under its own lock. One per process in the product (below); tests
// make their own with other hooks.
class AspectRatioConstraint {
 public:
  explicit AspectRatioConstraint(AspectRatioHooks hooks) : hooks_(std::move(hooks)) {}

  // Nothing when already installed; "launcher window is not ready" when no window is found;
  // "could not install launcher resize handler" when the hook fails.
  Result<void> install();
  // Removes an installation; nothing when none.
  void uninstall();
  bool installed() const;

 private:
  AspectRatioHooks hooks_;
  mutable std::mutex mu_;
  void* window_ = nullptr;
};

// The process's constraint on the launcher window. Call from the shell's callbacks (the UI
// thread where the platform needs it).
Result<void> installAspectRatioConstraint();
void uninstallAspectRatioConstraint();

// The platform's hooks (aspect_ratio_posix.cpp, aspect_ratio_win.cpp).
AspectRatioHooks platformAspectRatioHooks();

}  // namespace sorn::app
