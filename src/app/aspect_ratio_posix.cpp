// The shell resizes its frameless window itself and puts every step through a sizing hook,
// the counterpart of the window procedure's WM_SIZING.

#include "app/aspect_ratio.h"

namespace sorn::app {

AspectRatioHooks platformAspectRatioHooks() {
  return {
      .findWindow = [] { return shell::findWindow(kLauncherWindowClass); },
      .install =
          [](void* window) {
            return shell::installSizingHook(
                window,
                [](const LauncherRect& current, int32_t edge, LauncherRect& proposed) {
                  // The window is frameless: its client area is the whole window.
                  constrainLauncherRect(current, current, edge, proposed);
                },
                16, 9);
          },
      .uninstall = [](void* window) { shell::removeSizingHook(window); },
  };
}

}  // namespace sorn::app
