// The shell's window keeps its ratio itself (geometry hints, corrected on configure); the
// constraint only switches that on and off.

#include "app/aspect_ratio.h"
#include "shell/shell.h"

namespace sorn::app {

AspectRatioHooks platformAspectRatioHooks() {
  return {
      .findWindow = [] { return shell::findWindow(kLauncherWindowClass); },
      .install = [](void* window) { return shell::keepAspectRatio(window, 16, 9); },
      .uninstall = [](void* window) { shell::releaseAspectRatio(window); },
  };
}

}  // namespace sorn::app
