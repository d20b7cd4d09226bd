#pragma once
// What the window tests need around the launcher: child processes, an Xvfb server, an X11
// view of the launcher's window, and a WebDriver client for WebKitWebDriver.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

struct _XDisplay;

namespace sorn::window_testing {

// An X11 window id (Xlib stays out of this header: its macros clash with common names).
using XWindow = unsigned long;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls `pred` every 50 ms until it holds or `timeout` passes; true when it held.
bool waitUntil(const std::function<bool()>& pred, Clock::duration timeout);

// A child process with the test's environment; standard output and error go to `logPath`.
// Destroying it kills the child if it still runs.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& logPath, int passFd = -1);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The exit code once the child has ended within `timeout` (128 + signal when killed).
  std::optional<int> waitExit(Clock::duration timeout);
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A loopback port nobody listens on at the moment.
int freeLoopbackPort();

// A process that is not our child (started by WebKitWebDriver) has ended.
bool processEnded(pid_t pid);

// Xvfb on a free display number; DISPLAY names it while it lives.
class Xvfb {
 public:
  explicit Xvfb(const std::string& logPath);
  ~Xvfb();
  const std::string& display() const { return display_; }

 private:
  Child server_;
  std::string display_;
};

// Xvfb for a whole test suite, its log in a folder of its own; DISPLAY names it (and no
// Wayland display is named) while it lives.
class SuiteDisplay {
 public:
  SuiteDisplay();
  const std::string& display() const { return xvfb_.display(); }

 private:
  sorn::testing::TempDir dir_;
  Xvfb xvfb_;
};

struct WindowInfo {
  XWindow id = 0;
  int width = 0, height = 0;
  bool viewable = false;
  std::string resName, resClass, title;
  pid_t pid = 0;
};

// One picture of a window's icon (_NET_WM_ICON): ARGB pixels, row by row.
struct WindowIcon {
  int width = 0, height = 0;
  std::vector<uint32_t> argb;
  uint32_t at(int x, int y) const { return argb[size_t(y) * size_t(width) + size_t(x)]; }
};

// Empty when `icon` is the launcher's own: one square picture for each size the icon is drawn
// at, each with the clear corners and the opaque middle of the picture; otherwise what differs.
std::string launcherIconProblem(const std::vector<WindowIcon>& icon);

// A connection to the X server for looking at and acting on the launcher's window.
class XView {
 public:
  explicit XView(const std::string& display);
  ~XView();

  // Top-level windows titled `title`, of process `pid` when given.
  std::vector<WindowInfo> windowsTitled(const std::string& title, pid_t pid = 0);
  std::optional<WindowInfo> info(XWindow w);
  // The pictures of the window's icon, in the order the window gives them.
  std::vector<WindowIcon> icon(XWindow w);
  // Pixels of the window that differ from the colour (r, g, b), and the number looked at.
  std::pair<long, long> pixelsOtherThan(XWindow w, int r, int g, int b);
  // A rectangle of the window as shown, 0xRRGGBB row by row; empty when it cannot be read.
  std::vector<uint32_t> pixels(XWindow w, int x, int y, int width, int height);
  // Moves the real pointer (XTest) to a point of the screen.
  void movePointer(int x, int y);
  // The window `w` as shown (the whole screen without one) as a PNG file.
  bool screenshot(const std::string& path, XWindow w = 0);
  // What a window manager does on minimise: the window is unmapped.
  void unmap(XWindow w);
  // Maps a plain window of our own over all of `w`; gives it.
  XWindow cover(XWindow w);
  void destroy(XWindow w);
  // What a window manager's close button does.
  void askToClose(XWindow w);
  // The window's top-left corner on the screen.
  std::pair<int, int> position(XWindow w);
  // The real pointer (XTest): pressed at `from`, moved to `to` in steps and held there until
  // `done` holds (the page may take its time to start a move) or `patience` passes; then
  // released, and over once no client holds the pointer. Gives whether `done` held and the
  // pointer was let go within `patience`.
  bool drag(std::pair<int, int> from, std::pair<int, int> to, const std::function<bool()>& done,
            Clock::duration patience);
  // Whether a client holds the pointer (a grab of our own fails).
  bool pointerGrabbed();

 private:
  std::string property(XWindow w, const char* name, const char* type);
  _XDisplay* dpy_ = nullptr;
};

// WebKitWebDriver on a free port, and one session at a time.
class WebDriver {
 public:
  explicit WebDriver(const std::string& logPath);
  ~WebDriver();

  // Starts `binary` with `args` and attaches to its view. Empty on failure (see error()).
  bool newSession(const std::string& binary, const std::vector<std::string>& args);
  void deleteSession();
  // Runs `script` in the page; the returned value as JSON text, or empty on failure. A
  // returned promise is awaited.
  std::string execute(const std::string& script);
  // The first element matching `xpath`, or empty.
  std::string findElement(const std::string& xpath);
  bool click(const std::string& element);
  const std::string& error() const { return error_; }

 private:
  std::string request(const std::string& method, const std::string& path, const std::string& body,
                      int timeoutSeconds = 60);
  Child driver_;
  int port_ = 0;
  std::string session_;
  std::string error_;
};

}  // namespace sorn::window_testing
