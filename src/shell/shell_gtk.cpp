// The shell on GTK 3 and WebKitGTK 4.1.
//
// Threads: GTK and WebKit are used on the main thread only (the UI thread). Bound calls run on
// a GLib thread pool; their replies, every event and every window request from another thread
// are queued with g_idle_add and carried out by the main loop in the order they were made.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bridge_js.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/x11_time.h"

namespace sorn::shell {
namespace {

constexpr char kScheme[] = "sorn";
constexpr char kStartPage[] = "sorn://app/index.html";
constexpr char kMessageChannel[] = "sorn";
constexpr char kWindowClassKey[] = "sorn-window-class";
// A frameless window is resized from a band this wide along its borders, wider at corners.
constexpr int kResizeEdge = 5;
constexpr int kResizeCorner = 14;
// By sizing edge, kSizeLeft (1) to kSizeBottomRight (8).
constexpr GdkCursorType kEdgeCursors[] = {
    GDK_ARROW,       GDK_LEFT_SIDE,          GDK_RIGHT_SIDE,
    GDK_TOP_SIDE,    GDK_TOP_LEFT_CORNER,    GDK_TOP_RIGHT_CORNER,
    GDK_BOTTOM_SIDE, GDK_BOTTOM_LEFT_CORNER, GDK_BOTTOM_RIGHT_CORNER};

std::string_view bridgeScript() {
  auto bytes = bridge_js();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         g_ascii_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p)
      g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

class GtkShell final : public Window, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(Options options) : options_(std::move(options)) {}

  Result<void> build(bool automation);
  void runLoop();

  // Window, from any thread.
  void emit(std::string_view name, std::string payloadJson) override;
  void unminimise() override {
    post([](GtkShell& s) { gtk_window_deiconify(s.window_); });
  }
  void show() override {
    post([](GtkShell& s) {
      gtk_widget_show(GTK_WIDGET(s.window_));
      gtk_window_present_with_time(s.window_, presentationTime(GTK_WIDGET(s.window_)));
    });
  }
  void quit() override {
    post([](GtkShell& s) { gtk_widget_destroy(GTK_WIDGET(s.window_)); });
  }
  void openURL(std::string url) override;

  // For the aspect-ratio constraint (UI thread).
  GtkWindow* window() const { return window_; }
  void installSizingHook(SizingHook hook, int num, int den);
  void removeSizingHook();

 private:
  // Runs `fn` on the UI thread unless the window has gone by then.
  void post(std::function<void(GtkShell&)> fn);
  // Queues a script for the page; one evaluation carries everything queued meanwhile.
  void deliver(std::string script);
  void flushScripts();
  void reply(int64_t id, const Result<std::string>& result);

  // UI thread.
  void onMessage(const std::string& text);
  void runCall(const std::string& message);  // worker thread
  void beginMoveDrag();
  void serve(WebKitURISchemeRequest* request);
  // Resizing the frameless window from its border.
  std::optional<int32_t> edgeAt(double x, double y) const;
  SizingRect windowRect() const;
  void beginResize(int32_t edge, GdkEventButton* press);
  void continueResize(double xRoot, double yRoot);
  void endResize();
  void settleSize(int width, int height);
  void setIcon();

  static void onDestroy(GtkWidget*, gpointer self);
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean onMotion(GtkWidget* view, GdkEventMotion* event, gpointer self);
  static gboolean onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean onVisibility(GtkWidget*, GdkEventVisibility* event, gpointer self);
  // The page counts as hidden while nobody can see it, so that it draws nothing.
  void updatePageVisibility();
  static WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self);

  const Options options_;
  GThreadPool* pool_ = nullptr;
  std::atomic<bool> closed_{false};

  std::mutex scriptsMu_;  // guards scripts_, flushQueued_
  std::string scripts_;
  bool flushQueued_ = false;

  // UI thread only.
  GObjectPtr<WebKitWebContext> context_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkEventButton lastPress_{};  // the page's latest primary-button press
  bool havePress_ = false;
  bool maximised_ = false;
  bool iconified_ = false;
  bool obscured_ = false;              // wholly covered by other windows
  std::optional<int32_t> cursorEdge_;  // the edge whose resize cursor is shown
  struct Resize {
    int32_t edge;
    double startX, startY;  // the pointer where the drag began, on the screen
    SizingRect start;
  };
  std::optional<Resize> resize_;
  SizingHook sizingHook_;
  gulong configureHandler_ = 0;
  int settledWidth_ = 0, settledHeight_ = 0;  // the size the window last settled on
};

struct PendingCall {
  std::shared_ptr<GtkShell> shell;
  std::string message;
};

// The one shell of the process, for findWindow and the aspect-ratio calls (UI thread).
GtkShell* gCurrent = nullptr;

void GtkShell::post(std::function<void(GtkShell&)> fn) {
  if (closed_.load())
    return;
  struct Task {
    std::shared_ptr<GtkShell> shell;
    std::function<void(GtkShell&)> fn;
  };
  auto* task = new Task{shared_from_this(), std::move(fn)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Task*>(data);
        if (!t->shell->closed_.load())
          t->fn(*t->shell);
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<Task*>(data); });
}

void GtkShell::deliver(std::string script) {
  bool queue = false;
  {
    std::lock_guard lock(scriptsMu_);
    scripts_ += script;
    queue = !flushQueued_;
    flushQueued_ = true;
  }
  if (queue)
    post([](GtkShell& s) { s.flushScripts(); });
}

void GtkShell::flushScripts() {
  std::string scripts;
  {
    std::lock_guard lock(scriptsMu_);
    scripts.swap(scripts_);
    flushQueued_ = false;
  }
  if (view_ && !scripts.empty())
    webkit_web_view_evaluate_javascript(view_, scripts.data(), gssize(scripts.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Payloads travel as JSON string literals and are parsed by the bridge, so no text from
// native code is ever run as script.
void GtkShell::emit(std::string_view name, std::string payloadJson) {
  deliver("window.__sornNative&&window.__sornNative.event(" + json::quote(name) + "," +
          json::quote(payloadJson) + ");\n");
}

void GtkShell::reply(int64_t id, const Result<std::string>& result) {
  deliver(
      "window.__sornNative&&window.__sornNative.reply(" + std::to_string(id) + "," +
      (result ? "true," + json::quote(*result) : "false," + json::quote(result.error().text())) +
      ");\n");
}

void GtkShell::openURL(std::string url) {
  // Only web addresses: anything else could start a local program.
  if (!startsWithNoCase(url, "https://") && !startsWithNoCase(url, "http://"))
    return;
  post([url = std::move(url)](GtkShell& s) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(s.window_, url.c_str(), GDK_CURRENT_TIME, &error))
      g_clear_error(&error);
  });
}

void GtkShell::onMessage(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc)
    return;
  int64_t id = 0;
  std::string method;
  if (!json::readObject(doc->root(),
                        {{"id", [&](json::Element e) { return json::readInt64(e, id); }},
                         {"method", [&](json::Element e) { return json::readString(e, method); }},
                         {"params", [](json::Element) { return Result<void>{}; }}},
                        json::UnknownKeys::Ignore))
    return;

  if (method == "window:minimise") {
    gtk_window_iconify(window_);
  } else if (method == "window:quit") {
    gtk_widget_destroy(GTK_WIDGET(window_));
  } else if (method == "window:drag") {
    beginMoveDrag();
  } else {
    auto* call = new PendingCall{shared_from_this(), text};
    GError* error = nullptr;
    if (!g_thread_pool_push(pool_, call, &error)) {
      delete call;
      reply(id, std::unexpected(Error(std::string("start call: ") + error->message)));
      g_clear_error(&error);
    }
  }
}

void GtkShell::runCall(const std::string& message) {
  int64_t id = 0;
  std::string method;
  json::Element params;
  auto doc = json::parse(message);
  if (!doc)
    return;
  if (!json::readObject(doc->root(),
                        {{"id", [&](json::Element e) { return json::readInt64(e, id); }},
                         {"method", [&](json::Element e) { return json::readString(e, method); }},
                         {"params",
                          [&](json::Element e) {
                            params = e;
                            return Result<void>{};
                          }}},
                        json::UnknownKeys::Ignore))
    return;
  if (!params.is_array())
    return reply(id, std::unexpected(Error("call " + method + ": arguments must be a list")));

  for (const Binding& binding : options_.bindings) {
    if (binding.name != method)
      continue;
    Result<std::string> result = std::unexpected(Error(method + " failed"));
    try {
      result = binding.call(params);
    } catch (const std::exception& e) {
      result = std::unexpected(Error(method + ": " + e.what()));
    }
    return reply(id, result);
  }
  reply(id, std::unexpected(Error("unknown operation: " + method)));
}

void GtkShell::beginMoveDrag() {
  if (!havePress_)
    return;
  havePress_ = false;
  gtk_window_begin_move_drag(window_, int(lastPress_.button), int(lastPress_.x_root),
                             int(lastPress_.y_root), lastPress_.time);
}

void GtkShell::installSizingHook(SizingHook hook, int num, int den) {
  sizingHook_ = std::move(hook);
  GdkGeometry hints{};
  hints.min_width = options_.minWidth;
  hints.min_height = options_.minHeight;
  hints.min_aspect = hints.max_aspect = double(num) / den;
  gtk_window_set_geometry_hints(window_, nullptr, &hints,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_ASPECT));
  gtk_window_get_size(window_, &settledWidth_, &settledHeight_);
  if (!configureHandler_)
    configureHandler_ = g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
}

void GtkShell::removeSizingHook() {
  sizingHook_ = nullptr;
  if (configureHandler_)
    g_signal_handler_disconnect(window_, configureHandler_);
  configureHandler_ = 0;
  GdkGeometry hints{};
  hints.min_width = options_.minWidth;
  hints.min_height = options_.minHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

SizingRect GtkShell::windowRect() const {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &width, &height);
  return {x, y, x + width, y + height};
}

void GtkShell::beginResize(int32_t edge, GdkEventButton* press) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view_));
  GObjectPtr<GdkCursor> cursor(
      gdk_cursor_new_for_display(gdk_window_get_display(surface), kEdgeCursors[edge]));
  // The pointer stays ours while it is outside the window.
  if (gdk_seat_grab(gdk_event_get_seat(reinterpret_cast<GdkEvent*>(press)), surface,
                    GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, cursor.get(),
                    reinterpret_cast<GdkEvent*>(press), nullptr, nullptr) != GDK_GRAB_SUCCESS)
    return;
  resize_ = Resize{edge, press->x_root, press->y_root, windowRect()};
}

void GtkShell::continueResize(double xRoot, double yRoot) {
  const Resize& r = *resize_;
  const int32_t dx = int32_t(xRoot - r.startX), dy = int32_t(yRoot - r.startY);
  const int32_t e = r.edge;
  const bool left = e == kSizeLeft || e == kSizeTopLeft || e == kSizeBottomLeft;
  const bool right = e == kSizeRight || e == kSizeTopRight || e == kSizeBottomRight;
  const bool top = e == kSizeTop || e == kSizeTopLeft || e == kSizeTopRight;
  const bool bottom = e == kSizeBottom || e == kSizeBottomLeft || e == kSizeBottomRight;
  SizingRect proposed = r.start;
  if (left)
    proposed.left = std::min(r.start.left + dx, r.start.right - options_.minWidth);
  if (right)
    proposed.right = std::max(r.start.right + dx, r.start.left + options_.minWidth);
  if (top)
    proposed.top = std::min(r.start.top + dy, r.start.bottom - options_.minHeight);
  if (bottom)
    proposed.bottom = std::max(r.start.bottom + dy, r.start.top + options_.minHeight);
  const SizingRect current = windowRect();
  if (sizingHook_)
    sizingHook_(current, e, proposed);
  if (proposed == current)
    return;
  if (proposed.left != current.left || proposed.top != current.top)
    gtk_window_move(window_, proposed.left, proposed.top);
  gtk_window_resize(window_, proposed.right - proposed.left, proposed.bottom - proposed.top);
}

void GtkShell::endResize() {
  if (!resize_)
    return;
  resize_.reset();
  gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(view_))));
}

// A size the window manager chose by itself (a keyboard resize, a manager that ignores the
// aspect hint) goes through the hook as a drag of the right, bottom or bottom-right edge.
void GtkShell::settleSize(int width, int height) {
  const int lastWidth = std::exchange(settledWidth_, width);
  const int lastHeight = std::exchange(settledHeight_, height);
  if (!sizingHook_ || resize_ || maximised_ || (width == lastWidth && height == lastHeight))
    return;
  const int32_t edge = width == lastWidth     ? kSizeBottom
                       : height == lastHeight ? kSizeRight
                                              : kSizeBottomRight;
  SizingRect proposed{0, 0, width, height};
  sizingHook_({0, 0, lastWidth, lastHeight}, edge, proposed);
  if (proposed.right != width || proposed.bottom != height)
    gtk_window_resize(window_, proposed.right, proposed.bottom);
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const PageFile* file = findPageFile(options_.page, webkit_uri_scheme_request_get_path(request));
  static const char kEmpty[] = "";
  GObjectPtr<GInputStream> body(g_memory_input_stream_new_from_data(
      file ? static_cast<const void*>(file->bytes.data()) : kEmpty,
      file ? gssize(file->bytes.size()) : 0, nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(body.get(), file ? gint64(file->bytes.size()) : 0));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // CSS masks load in CORS mode; the scheme has no origin of its own to match.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  // The header and the response's own type must agree: WebKit reads the type from the headers
  // once they are set, and a stylesheet without one is refused.
  const std::string type = file ? std::string(contentTypeFor(file->path)) : "text/plain";
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  if (!file)
    webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkShell::setIcon() {
  GList* pictures = nullptr;
  for (std::span<const unsigned char> png : options_.icon) {
    GObjectPtr<GInputStream> in(
        g_memory_input_stream_new_from_data(png.data(), gssize(png.size()), nullptr));
    // A picture that cannot be read leaves that size out; the window works without it.
    if (GdkPixbuf* picture = gdk_pixbuf_new_from_stream(in.get(), nullptr, nullptr))
      pictures = g_list_append(pictures, picture);
  }
  gtk_window_set_icon_list(window_, pictures);
  g_list_free_full(pictures, g_object_unref);
}

// The resize edge under a point of the window, if any: frameless windows are resized from
// a thin band along their borders.
std::optional<int32_t> GtkShell::edgeAt(double x, double y) const {
  if (!options_.frameless || maximised_ || !window_)
    return std::nullopt;
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  const bool left = x < kResizeEdge, right = x >= width - kResizeEdge;
  const bool top = y < kResizeEdge, bottom = y >= height - kResizeEdge;
  const bool nearLeft = x < kResizeCorner, nearRight = x >= width - kResizeCorner;
  const bool nearTop = y < kResizeCorner, nearBottom = y >= height - kResizeCorner;
  if ((top && nearLeft) || (left && nearTop))
    return kSizeTopLeft;
  if ((top && nearRight) || (right && nearTop))
    return kSizeTopRight;
  if ((bottom && nearLeft) || (left && nearBottom))
    return kSizeBottomLeft;
  if ((bottom && nearRight) || (right && nearBottom))
    return kSizeBottomRight;
  if (top)
    return kSizeTop;
  if (bottom)
    return kSizeBottom;
  if (left)
    return kSizeLeft;
  if (right)
    return kSizeRight;
  return std::nullopt;
}

Result<void> GtkShell::build(bool automation) {
  context_.reset(webkit_web_context_new_ephemeral());
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      context_.get(), kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkShell*>(self)->serve(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // A secure context, and module scripts (crossorigin) load from the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(onAutomationStarted), this);
  }

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  g_signal_connect(content.get(), "script-message-received::sorn", G_CALLBACK(onScriptMessage),
                   this);
  webkit_user_content_manager_register_script_message_handler(content.get(), kMessageChannel);
  const std::string bridge(bridgeScript());
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  GObjectPtr<WebKitSettings> settings(webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-back-forward-navigation-gestures", FALSE,
      "enable-page-cache", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "javascript-can-access-clipboard", FALSE, "enable-media", FALSE, "enable-webaudio", FALSE,
      "enable-webrtc", FALSE, "enable-webgl", FALSE,
      // The page is drawn on the CPU. Its first transition or animation would otherwise switch
      // the view to GPU compositing for good: a blank window while it switches, and about
      // 100 MB more in the web process (GL, and Mesa's software renderer where no GPU is).
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr));

  const std::string csp(kContentSecurityPolicy);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                   content.get(), "settings", settings.get(), "default-content-security-policy",
                   csp.c_str(), "is-controlled-by-automation", gboolean(automation), nullptr));
  const GdkRGBA background{options_.background.r / 255.0, options_.background.g / 255.0,
                           options_.background.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onButtonPress), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(onMotion), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(onButtonRelease), this);
  g_signal_connect(view_, "grab-broken-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->resize_.reset();
                     return FALSE;
                   }),
                   this);
  // No context menu: it would offer reloading and, with developer extras, the inspector.
  g_signal_connect(view_, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_set_data_full(G_OBJECT(window_), kWindowClassKey,
                         g_strdup(options_.windowClassName.c_str()), g_free);
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window_, !options_.frameless);
  setIcon();
  GdkGeometry hints{};
  hints.min_width = options_.minWidth;
  hints.min_height = options_.minHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The background colour shows until the page paints.
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  const std::string rule =
      "window { background-color: rgb(" + std::to_string(options_.background.r) + "," +
      std::to_string(options_.background.g) + "," + std::to_string(options_.background.b) + "); }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
  gtk_widget_add_events(GTK_WIDGET(window_), GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(onVisibility), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  GError* error = nullptr;
  pool_ = g_thread_pool_new(
      [](gpointer data, gpointer) {
        std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
        call->shell->runCall(call->message);
      },
      nullptr, -1, FALSE, &error);
  if (!pool_) {
    Error err(std::string("start call threads: ") + error->message);
    g_clear_error(&error);
    gtk_widget_destroy(GTK_WIDGET(window_));
    return std::unexpected(std::move(err));
  }
  return {};
}

void GtkShell::runLoop() {
  gCurrent = this;
  gtk_widget_show_all(GTK_WIDGET(window_));
  const WindowPtr self = shared_from_this();
  if (options_.onStartup)
    options_.onStartup(self);
  if (!closed_.load()) {
    webkit_web_view_load_uri(view_, kStartPage);
    gtk_main();
  }
  if (options_.onShutdown)
    options_.onShutdown(self);
  gCurrent = nullptr;
}

void GtkShell::onDestroy(GtkWidget*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  s->closed_.store(true);
  s->window_ = nullptr;
  s->view_ = nullptr;
  if (gtk_main_level() > 0)
    gtk_main_quit();
}

void GtkShell::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                               gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value))
    return;
  char* text = jsc_value_to_string(value);
  const std::string message(text);
  g_free(text);
  static_cast<GtkShell*>(self)->onMessage(message);
}

void GtkShell::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (event == WEBKIT_LOAD_FINISHED && s->options_.onDomReady)
    s->options_.onDomReady(s->shared_from_this());
}

gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The window shows the embedded page and nothing else.
    if (uri && startsWithNoCase(uri, std::string(kScheme) + ":"))
      return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkShell::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS)
    return FALSE;
  if (auto edge = s->edgeAt(event->x, event->y)) {
    s->beginResize(*edge, event);
    return TRUE;  // the border belongs to the window, not the page
  }
  s->lastPress_ = *event;
  s->havePress_ = true;
  return FALSE;  // the page sees every other press
}

gboolean GtkShell::onMotion(GtkWidget* view, GdkEventMotion* event, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (s->resize_) {
    s->continueResize(event->x_root, event->y_root);
    return TRUE;
  }
  const auto edge = s->edgeAt(event->x, event->y);
  if (edge == s->cursorEdge_)
    return FALSE;
  s->cursorEdge_ = edge;
  GObjectPtr<GdkCursor> cursor;
  if (edge)
    cursor.reset(gdk_cursor_new_for_display(gtk_widget_get_display(view), kEdgeCursors[*edge]));
  // Leaving the border gives the page its arrow back until it sets a cursor of its own.
  gdk_window_set_cursor(gtk_widget_get_window(view), cursor.get());
  return FALSE;
}

gboolean GtkShell::onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (event->button != 1)
    return FALSE;
  // A drag request that arrives after the button is up would start a move nobody holds.
  s->havePress_ = false;
  if (!s->resize_)
    return FALSE;
  s->endResize();
  return TRUE;
}

gboolean GtkShell::onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  static_cast<GtkShell*>(self)->settleSize(event->width, event->height);
  return FALSE;
}

gboolean GtkShell::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  s->maximised_ =
      (event->new_window_state &
       (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED)) != 0;
  s->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  s->updatePageVisibility();
  return FALSE;
}

// X11 reports a window that other windows cover wholly; WebKit stops drawing only for an
// unmapped view, so a covered window would go on animating for nobody. A compositing window
// manager never reports a window as covered, and then nothing changes.
gboolean GtkShell::onVisibility(GtkWidget*, GdkEventVisibility* event, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  s->obscured_ = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  s->updatePageVisibility();
  return FALSE;
}

// A view that is not a visible child is unmapped: WebKit then marks the page hidden, runs no
// animation frame and keeps its last picture for when the view comes back.
void GtkShell::updatePageVisibility() {
  if (view_)
    gtk_widget_set_child_visible(GTK_WIDGET(view_), !iconified_ && !obscured_);
}

WebKitWebView* GtkShell::onCreateWebView(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShell*>(self)->view_;
}

void GtkShell::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer self) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateWebView), self);
}

std::string currentFolder() {
  char* cwd = g_get_current_dir();
  std::string folder(cwd);
  g_free(cwd);
  return folder;
}

// Automation only for a test build, and only when WebKitWebDriver started this process (it
// names its inspector server in the environment). Otherwise no inspector server may start.
bool automationAllowed(Automation automation) {
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  if (automation == Automation::AllowWhenDriven && server && *server)
    return true;
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  return false;
}

}  // namespace

Result<void> run(Options options) {
  auto laterLaunch = std::move(options.onSecondInstance);
  auto claimed = claimUserInstance(
      options.singleInstanceKey, Launch{options.arguments, currentFolder()},
      [laterLaunch](Launch launch) {
        if (laterLaunch)
          laterLaunch(std::move(launch.args), std::move(launch.workingDirectory));
      },
      [](const Error& refused) { printDiagnostic("launcher single instance: ", refused); });
  std::unique_ptr<InstanceLock> lock;
  if (claimed && !*claimed)
    return {};  // handed over to the running launcher
  if (claimed)
    lock = std::move(*claimed);
  else  // a window without the hand-over is better than none
    printDiagnostic("launcher single instance: ", claimed.error());

  const bool automation = automationAllowed(options.automation);
  g_set_prgname(options.windowClassName.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(Error(std::string("cannot open display") +
                                 (display && *display ? ": " : "") + (display ? display : "")));
  }
  gdk_set_program_class(options.windowClassName.c_str());

  auto shell = std::make_shared<GtkShell>(std::move(options));
  // Lives until the process ends: bound calls still running when the window closes hold it,
  // and nothing waits for them.
  (void)new std::shared_ptr<GtkShell>(shell);
  SORN_TRY(shell->build(automation));
  shell->runLoop();
  return {};
}

void* findWindow(std::string_view className) {
  if (!gCurrent || !gCurrent->window() || !gtk_widget_get_realized(GTK_WIDGET(gCurrent->window())))
    return nullptr;
  auto* name =
      static_cast<const char*>(g_object_get_data(G_OBJECT(gCurrent->window()), kWindowClassKey));
  return name && className == name ? gCurrent->window() : nullptr;
}

bool installSizingHook(void* window, SizingHook hook, int num, int den) {
  if (!gCurrent || window != gCurrent->window() || num <= 0 || den <= 0)
    return false;
  gCurrent->installSizingHook(std::move(hook), num, den);
  return true;
}

void removeSizingHook(void* window) {
  if (gCurrent && window == gCurrent->window())
    gCurrent->removeSizingHook();
}

}  // namespace sorn::shell
