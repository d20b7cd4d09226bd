#pragma once
// The desktop shell: one native window showing the embedded page, the bridge between the page
// and native code, and single-instance hand-over. One implementation per platform
// (shell_gtk.cpp here, a WebView2 one on Windows) behind this header.
//
// Page side (injected before the page's own script runs):
//   window.sorn.call(name, ...args) -> Promise   resolves with the result's JSON value, rejects
//                                                with an Error whose message is the error text
//   window.sorn.on(event, fn), off(event)        every emission; off removes all of a name
//   window.sorn.minimise(), quit()
//   [data-window-drag] moves the frameless window; [data-window-no-drag] exempts (the nearest
//   marked ancestor decides).
// Page and native code exchange {id, method, params} messages; replies are matched by id.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/event_sink.h"
#include "base/error.h"
#include "base/json.h"
#include "shell/page_files.h"

namespace sorn::shell {

// The running window as the application holds it (the shell handle). Every member may be
// called from any thread; window work is carried out on the UI thread in call order. Once
// the window has closed the calls do nothing.
class Window : public backend::EventSink {
 public:
  // backend::EventSink::emit delivers the payload (JSON text) to every page listener of the
  // name.
  virtual void unminimise() = 0;
  // Shows the window and brings it to the front.
  virtual void show() = 0;
  // Ends the application: the window closes and run() returns (backend::EventSink::quit).
  void quit() override = 0;
  // Opens an http or https address in the system's default browser; other schemes are
  // refused (nothing happens).
  virtual void openURL(std::string url) = 0;
};
using WindowPtr = std::shared_ptr<Window>;

// One operation the page may call by name. `params` is the JSON array of the call's
// arguments. Gives the result as JSON text ("null" for nothing), or the error whose text the
// page's call rejects with. Runs on a worker thread; calls may overlap.
struct Binding {
  std::string name;
  std::function<Result<std::string>(json::Element params)> call;
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;  // any alpha but 0 is opaque
};

// Test builds only: WebDriver may drive the window when the process was started by it.
enum class Automation { Off, AllowWhenDriven };

struct Options {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  bool frameless = false;
  Rgba background;
  std::string windowClassName;  // WM_CLASS on X11
  // Served from the shell's own URI scheme; "index.html" is the start page.
  std::span<const PageFile> page;
  // The window's icon as PNG files, one per size; the desktop picks the size it shows.
  std::span<const std::span<const unsigned char>> icon;

  // Called on the UI thread: startup once after the window exists and before the page loads,
  // domReady whenever the page has loaded, shutdown once when the window has gone.
  std::function<void(const WindowPtr&)> onStartup;
  std::function<void(const WindowPtr&)> onDomReady;
  std::function<void(const WindowPtr&)> onShutdown;

  // This launch's words after the program path, handed over when another launch runs.
  std::vector<std::string> arguments;
  // A second launch with the same key hands its arguments (without the program path) and
  // working folder to onSecondInstance, called on a worker thread, and ends.
  std::string singleInstanceKey;
  std::function<void(std::vector<std::string> args, std::string workingDirectory)> onSecondInstance;

  std::vector<Binding> bindings;
  Automation automation = Automation::Off;
};

// Runs the window until it closes; the second launch of a key returns at once after handing
// over. An error when the shell cannot run (no display, for one). Call once, from the main
// thread.
Result<void> run(Options options);

// Resizing, for the aspect-ratio constraint (UI thread only).
//
// A window rectangle in screen coordinates (right and bottom exclusive), and the edge being
// dragged, numbered as Windows numbers them in WM_SIZING.
struct SizingRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const SizingRect&) const = default;
};
enum SizingEdge : int32_t {
  kSizeLeft = 1,
  kSizeRight = 2,
  kSizeTop = 3,
  kSizeTopLeft = 4,
  kSizeTopRight = 5,
  kSizeBottom = 6,
  kSizeBottomLeft = 7,
  kSizeBottomRight = 8,
};
// May change `proposed`, the rectangle the user is dragging edge `edge` to; `current` is the
// window's rectangle before this step.
using SizingHook =
    std::function<void(const SizingRect& current, int32_t edge, SizingRect& proposed)>;

// The shell's window whose class name is `className` (nullptr while there is none).
void* findWindow(std::string_view className);
// Every size the user drags the window to goes through `hook` first, as WM_SIZING does on
// Windows; a size the window manager settles on by itself is put through it afterwards.
// num:den is also the aspect hint given to the window manager. False when `window` is not
// the shell's window.
bool installSizingHook(void* window, SizingHook hook, int num, int den);
void removeSizingHook(void* window);

}  // namespace sorn::shell
