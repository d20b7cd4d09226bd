// The window-procedure subclass on a real Win32 window of the launcher's class.

#include <gtest/gtest.h>

#include <windows.h>

#include "app/aspect_ratio.h"

namespace sorn::app {
namespace {

constexpr UINT kProbe = WM_APP + 7;

LRESULT CALLBACK originalProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kProbe)
    return 42;
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// A plain window of the class the constraint looks for, 640 by 360 inside its frame: small
// enough for any screen, since a window is never made larger than the screen.
class LauncherWindow {
 public:
  LauncherWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = originalProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"SornMMOLauncherWindow";
    ::RegisterClassW(&wc);
    RECT r{0, 0, 640, 360};
    ::AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
    window_ = ::CreateWindowExW(0, L"SornMMOLauncherWindow", L"Sorn MMO", WS_OVERLAPPEDWINDOW, 100,
                                100, r.right - r.left, r.bottom - r.top, nullptr, nullptr,
                                wc.hInstance, nullptr);
  }
  ~LauncherWindow() {
    if (window_)
      ::DestroyWindow(window_);
  }
  HWND get() const { return window_; }

 private:
  HWND window_ = nullptr;
};

TEST(AspectRatioWin, TheSubclassedWindowKeeps16By9WhileSizing) {
  auto early = installAspectRatioConstraint();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "launcher window is not ready");
  LauncherWindow window;
  ASSERT_NE(window.get(), nullptr) << ::GetLastError();
  const auto original = ::GetWindowLongPtrW(window.get(), GWLP_WNDPROC);

  ASSERT_TRUE(installAspectRatioConstraint());
  ASSERT_TRUE(installAspectRatioConstraint());  // the second call changes nothing
  EXPECT_NE(::GetWindowLongPtrW(window.get(), GWLP_WNDPROC), original);

  RECT frame, client;
  ASSERT_TRUE(::GetWindowRect(window.get(), &frame));
  ASSERT_TRUE(::GetClientRect(window.get(), &client));
  const LONG frameWidth = (frame.right - frame.left) - client.right;
  const LONG frameHeight = (frame.bottom - frame.top) - client.bottom;
  ASSERT_EQ(client.right, 640);
  ASSERT_EQ(client.bottom, 360);

  // The right edge dragged to a client width of 1600: the bottom follows to 900.
  RECT proposed = frame;
  proposed.right = proposed.left + 1600 + frameWidth;
  ::SendMessageW(window.get(), WM_SIZING, WMSZ_RIGHT, reinterpret_cast<LPARAM>(&proposed));
  EXPECT_EQ(proposed.bottom - proposed.top - frameHeight, 900);
  EXPECT_EQ(proposed.top, frame.top);

  // The top edge dragged to a client height of 541: the right side moves to 962.
  proposed = frame;
  proposed.top = proposed.bottom - 541 - frameHeight;
  ::SendMessageW(window.get(), WM_SIZING, WMSZ_TOP, reinterpret_cast<LPARAM>(&proposed));
  EXPECT_EQ(proposed.right - proposed.left - frameWidth, 962);
  EXPECT_EQ(proposed.left, frame.left);

  // Other messages, and WM_SIZING without a rectangle, reach the previous procedure.
  EXPECT_EQ(::SendMessageW(window.get(), kProbe, 0, 0), 42);
  EXPECT_EQ(::SendMessageW(window.get(), WM_SIZING, WMSZ_RIGHT, 0), 0);

  uninstallAspectRatioConstraint();
  EXPECT_EQ(::GetWindowLongPtrW(window.get(), GWLP_WNDPROC), original);
  uninstallAspectRatioConstraint();  // nothing installed: nothing happens
  proposed = frame;
  proposed.right += 300;
  const RECT untouched = proposed;
  ::SendMessageW(window.get(), WM_SIZING, WMSZ_RIGHT, reinterpret_cast<LPARAM>(&proposed));
  EXPECT_EQ(proposed.bottom, untouched.bottom);
}

}  // namespace
}  // namespace sorn::app
