// The window procedure of the launcher window is subclassed: every WM_SIZING rectangle goes
// through constrainLauncherRect before the previous procedure sees it.

#include <windows.h>

#include <atomic>

#include "app/aspect_ratio.h"

namespace sorn::app {
namespace {

// The procedure in place before ours. The window procedure reads it without the record's
// lock; uninstall puts it back in the window before clearing it here, so a message arriving
// meanwhile still has somewhere to go.
std::atomic<WNDPROC> previousProcedure{nullptr};

LauncherRect toLauncherRect(const RECT& r) {
  return {int32_t(r.left), int32_t(r.top), int32_t(r.right), int32_t(r.bottom)};
}

LRESULT CALLBACK aspectRatioWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SIZING && lParam != 0) {
    RECT current, client;
    if (::GetWindowRect(window, &current) && ::GetClientRect(window, &client)) {
      auto* proposed = reinterpret_cast<RECT*>(lParam);
      LauncherRect rect = toLauncherRect(*proposed);
      constrainLauncherRect(toLauncherRect(current), toLauncherRect(client), int32_t(wParam), rect);
      *proposed = RECT{rect.left, rect.top, rect.right, rect.bottom};
    }
  }
  return ::CallWindowProcW(previousProcedure.load(), window, message, wParam, lParam);
}

}  // namespace

AspectRatioHooks platformAspectRatioHooks() {
  return {
      .findWindow =
          [] { return static_cast<void*>(::FindWindowW(L"SornMMOLauncherWindow", nullptr)); },
      .install =
          [](void* window) {
            const LONG_PTR previous =
                ::SetWindowLongPtrW(static_cast<HWND>(window), GWLP_WNDPROC,
                                    reinterpret_cast<LONG_PTR>(&aspectRatioWindowProc));
            if (previous == 0)
              return false;
            previousProcedure.store(reinterpret_cast<WNDPROC>(previous));
            return true;
          },
      .uninstall =
          [](void* window) {
            if (WNDPROC previous = previousProcedure.load())
              ::SetWindowLongPtrW(static_cast<HWND>(window), GWLP_WNDPROC,
                                  reinterpret_cast<LONG_PTR>(previous));
            previousProcedure.store(nullptr);
          },
  };
}

}  // namespace sorn::app
