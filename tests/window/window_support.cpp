#include "window/window_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"

// Last: Xlib's macros (None, Success, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace sorn::window_testing {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& pred, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred())
      return true;
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(50ms);
  }
}

Child::Child(const std::vector<std::string>& argv, const std::string& logPath, int passFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (passFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, passFd, 3);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(err, 0) << "spawn " << argv[0] << ": " << std::strerror(err);
  if (err == 0)
    pid_ = pid;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  kill();
}

std::optional<int> Child::waitExit(Clock::duration timeout) {
  if (status_ || pid_ <= 0)
    return status_;
  waitUntil(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
          return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return status_;
}

void Child::kill() {
  if (pid_ <= 0 || status_)
    return;
  ::kill(pid_, SIGKILL);
  waitExit(10s);
}

bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat)
    return true;
  std::string line;
  std::getline(stat, line);
  // "pid (name) S ...": a zombie has ended, its parent has not reaped it yet.
  const size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

Xvfb::Xvfb(const std::string& logPath) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  server_ = Child({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten",
                   "tcp", "-noreset"},
                  logPath, fds[1]);
  ::close(fds[1]);
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  ::close(fds[0]);
  EXPECT_FALSE(number.empty()) << "Xvfb did not start; see " << logPath;
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (server_.started()) {
    ::kill(server_.pid(), SIGTERM);
    server_.waitExit(10s);
  }
}

SuiteDisplay::SuiteDisplay() : xvfb_(dir_ / "xvfb.log") {
  ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

namespace {

int ignoreXErrors(Display*, XErrorEvent*) {
  return 0;  // windows come and go under the tests' feet
}

}  // namespace

XView::XView(const std::string& display) {
  XSetErrorHandler(ignoreXErrors);
  dpy_ = XOpenDisplay(display.c_str());
  EXPECT_NE(dpy_, nullptr) << "cannot open display " << display;
}

XView::~XView() {
  if (dpy_)
    XCloseDisplay(dpy_);
}

std::string XView::property(XWindow w, const char* name, const char* type) {
  Atom prop = XInternAtom(dpy_, name, False);
  Atom want = XInternAtom(dpy_, type, False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy_, w, prop, 0, 1 << 16, False, want, &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (format == 8)
      out.assign(reinterpret_cast<char*>(data), count);
    else if (format == 32 && count > 0)
      out = std::to_string(reinterpret_cast<unsigned long*>(data)[0]);
    XFree(data);
  }
  return out;
}

std::optional<WindowInfo> XView::info(XWindow w) {
  XWindowAttributes attrs{};
  if (!dpy_ || !XGetWindowAttributes(dpy_, w, &attrs))
    return std::nullopt;
  WindowInfo info;
  info.id = w;
  info.width = attrs.width;
  info.height = attrs.height;
  info.viewable = attrs.map_state == IsViewable;
  XClassHint hint{};
  if (XGetClassHint(dpy_, w, &hint)) {
    info.resName = hint.res_name ? hint.res_name : "";
    info.resClass = hint.res_class ? hint.res_class : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  info.title = property(w, "_NET_WM_NAME", "UTF8_STRING");
  const std::string pid = property(w, "_NET_WM_PID", "CARDINAL");
  info.pid = pid.empty() ? 0 : pid_t(std::stol(pid));
  return info;
}

std::string launcherIconProblem(const std::vector<WindowIcon>& icon) {
  std::string sizes;
  for (const WindowIcon& picture : icon) {
    sizes += (sizes.empty() ? "" : " ") + std::to_string(picture.width) + "x" +
             std::to_string(picture.height);
    if (picture.width != picture.height || picture.width < 16)
      return "a picture of " + sizes.substr(sizes.rfind(' ') + 1);
    const int last = picture.width - 1, middle = picture.width / 2;
    if (picture.at(0, 0) >> 24 != 0 || picture.at(last, last) >> 24 != 0 ||
        picture.at(middle, middle) >> 24 != 0xff)
      return "the " + std::to_string(picture.width) + " picture is not the launcher's";
  }
  return sizes == "16x16 24x24 32x32 48x48 64x64 128x128 256x256" ? "" : "sizes: " + sizes;
}

std::vector<WindowIcon> XView::icon(XWindow w) {
  std::vector<WindowIcon> pictures;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (!dpy_ ||
      XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_ICON", False), 0, 1 << 20, False,
                         XA_CARDINAL, &actual, &format, &count, &after, &data) != Success)
    return pictures;
  // Xlib hands 32-bit items over as longs: width, height, then width * height pixels, repeated.
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  for (unsigned long i = 0; format == 32 && i + 2 <= count;) {
    WindowIcon picture{int(items[i]), int(items[i + 1]), {}};
    const unsigned long pixels = items[i] * items[i + 1];
    i += 2;
    if (pixels > count - i)
      break;
    picture.argb.assign(items + i, items + i + pixels);
    i += pixels;
    pictures.push_back(std::move(picture));
  }
  if (data)
    XFree(data);
  return pictures;
}

std::vector<WindowInfo> XView::windowsTitled(const std::string& title, pid_t pid) {
  std::vector<WindowInfo> found;
  if (!dpy_)
    return found;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count))
    return found;
  for (unsigned int i = 0; i < count; ++i) {
    auto w = info(children[i]);
    if (w && w->title == title && (pid == 0 || w->pid == pid))
      found.push_back(*w);
  }
  if (children)
    XFree(children);
  return found;
}

std::pair<long, long> XView::pixelsOtherThan(XWindow w, int r, int g, int b) {
  auto i = info(w);
  if (!i || !i->viewable)
    return {0, 0};
  XImage* image =
      XGetImage(dpy_, w, 0, 0, unsigned(i->width), unsigned(i->height), AllPlanes, ZPixmap);
  if (!image)
    return {0, 0};
  long other = 0, all = 0;
  for (int y = 0; y < i->height; y += 4) {
    for (int x = 0; x < i->width; x += 4, ++all) {
      unsigned long p = XGetPixel(image, x, y);
      if (int((p >> 16) & 255) != r || int((p >> 8) & 255) != g || int(p & 255) != b)
        ++other;
    }
  }
  XDestroyImage(image);
  return {other, all};
}

namespace {

void appendBigEndian(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += char((v >> shift) & 255);
}

void appendChunk(std::string& png, std::string_view type, std::string_view data) {
  appendBigEndian(png, uint32_t(data.size()));
  const size_t start = png.size();
  png.append(type).append(data);
  appendBigEndian(png, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(png.data() + start),
                                      uInt(png.size() - start))));
}

// Rows of RGB bytes, each led by its filter byte (0), as a PNG file.
bool writePng(const std::string& path, int width, int height, const std::string& rows) {
  uLongf size = compressBound(uLong(rows.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size()), 6) != Z_OK)
    return false;
  packed.resize(size);
  std::string header;
  appendBigEndian(header, uint32_t(width));
  appendBigEndian(header, uint32_t(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  appendChunk(png, "IHDR", header);
  appendChunk(png, "IDAT", packed);
  appendChunk(png, "IEND", "");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(png.data(), std::streamsize(png.size()));
  return out.good();
}

}  // namespace

bool XView::screenshot(const std::string& path, XWindow w) {
  if (!dpy_)
    return false;
  const ::Window shown = w ? w : DefaultRootWindow(dpy_);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy_, shown, &attrs) || attrs.map_state != IsViewable)
    return false;
  XImage* image = XGetImage(dpy_, shown, 0, 0, unsigned(attrs.width), unsigned(attrs.height),
                            AllPlanes, ZPixmap);
  if (!image)
    return false;
  std::string rows;
  rows.reserve(size_t(attrs.height) * (1 + 3 * size_t(attrs.width)));
  for (int y = 0; y < attrs.height; ++y) {
    rows += '\0';
    for (int x = 0; x < attrs.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      rows += char((p >> 16) & 255);
      rows += char((p >> 8) & 255);
      rows += char(p & 255);
    }
  }
  XDestroyImage(image);
  return writePng(path, attrs.width, attrs.height, rows);
}

std::vector<uint32_t> XView::pixels(XWindow w, int x, int y, int width, int height) {
  std::vector<uint32_t> out;
  XImage* image =
      dpy_ ? XGetImage(dpy_, w, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap)
           : nullptr;
  if (!image)
    return out;
  out.reserve(size_t(width) * size_t(height));
  for (int row = 0; row < height; ++row)
    for (int column = 0; column < width; ++column)
      out.push_back(uint32_t(XGetPixel(image, column, row) & 0xffffff));
  XDestroyImage(image);
  return out;
}

void XView::movePointer(int x, int y) {
  XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
  XFlush(dpy_);
}

void XView::unmap(XWindow w) {
  XUnmapWindow(dpy_, w);
  XFlush(dpy_);
}

XWindow XView::cover(XWindow w) {
  auto i = info(w);
  if (!i)
    return 0;
  const auto [x, y] = position(w);
  const ::Window c =
      XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x - 10, y - 10, unsigned(i->width + 20),
                          unsigned(i->height + 20), 0, 0, 0x808080);
  XMapRaised(dpy_, c);
  XFlush(dpy_);
  return c;
}

void XView::destroy(XWindow w) {
  XDestroyWindow(dpy_, w);
  XFlush(dpy_);
}

void XView::askToClose(XWindow w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy_, w, False, NoEventMask, &e);
  XFlush(dpy_);
}

std::pair<int, int> XView::position(XWindow w) {
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
  return {x, y};
}

bool XView::drag(std::pair<int, int> from, std::pair<int, int> to,
                 const std::function<bool()>& done, Clock::duration patience) {
  movePointer(from.first, from.second);
  std::this_thread::sleep_for(200ms);
  XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
  XFlush(dpy_);
  constexpr int kSteps = 10;
  for (int i = 1; i <= kSteps; ++i) {
    movePointer(from.first + (to.first - from.first) * i / kSteps,
                from.second + (to.second - from.second) * i / kSteps);
    std::this_thread::sleep_for(50ms);
  }
  // A move that starts late follows the next motion: keep the pointer stirring at `to`.
  const bool held = waitUntil(
      [&] {
        movePointer(to.first, to.second + 1);
        std::this_thread::sleep_for(20ms);
        movePointer(to.first, to.second);
        std::this_thread::sleep_for(150ms);
        return done();
      },
      patience);
  XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
  XFlush(dpy_);
  // A move or resize holds the pointer until the launcher sees the release; a press before
  // then would go to that grab and never reach the window.
  const bool letGo = waitUntil([&] { return !pointerGrabbed(); }, patience);
  return held && letGo;
}

bool XView::pointerGrabbed() {
  const int status = XGrabPointer(dpy_, DefaultRootWindow(dpy_), False, 0, GrabModeAsync,
                                  GrabModeAsync, 0, 0, CurrentTime);
  if (status == GrabSuccess) {
    XUngrabPointer(dpy_, CurrentTime);
    XSync(dpy_, False);
  }
  return status == AlreadyGrabbed || status == GrabFrozen;
}

int freeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

namespace {

std::string stringArray(const std::vector<std::string>& items) {
  json::Writer w;
  w.beginArray();
  for (const std::string& item : items)
    w.string(item);
  w.endArray();
  return w.take();
}

}  // namespace

WebDriver::WebDriver(const std::string& logPath) {
  port_ = freeLoopbackPort();
  driver_ = Child({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, logPath);
  const bool up = waitUntil(
      [&] {
        httplib::Client client("127.0.0.1", port_);
        auto res = client.Get("/status");
        return res && res->status == 200;
      },
      30s);
  EXPECT_TRUE(up) << "WebKitWebDriver did not start; see " << logPath;
}

WebDriver::~WebDriver() {
  deleteSession();
  if (driver_.started()) {
    ::kill(driver_.pid(), SIGTERM);
    driver_.waitExit(10s);
  }
}

std::string WebDriver::request(const std::string& method, const std::string& path,
                               const std::string& body, int timeoutSeconds) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(timeoutSeconds, 0);
  httplib::Result res = method == "GET"      ? client.Get(path)
                        : method == "DELETE" ? client.Delete(path)
                                             : client.Post(path, body, "application/json");
  if (!res) {
    error_ = method + " " + path + ": " + httplib::to_string(res.error());
    return {};
  }
  // Every answer is {"value": ...}; errors carry {"error", "message"} inside.
  auto doc = json::parse(res->body);
  simdjson::dom::element value;
  if (!doc || doc->root()["value"].get(value) != simdjson::SUCCESS) {
    error_ = method + " " + path + ": " + res->body;
    return {};
  }
  if (res->status != 200) {
    error_ = method + " " + path + ": " + res->body;
    return {};
  }
  return simdjson::minify(value);
}

bool WebDriver::newSession(const std::string& binary, const std::vector<std::string>& args) {
  const std::string body =
      R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":)" +
      json::quote(binary) + R"(,"args":)" + stringArray(args) + "}}}}";
  const std::string value = request("POST", "/session", body, 120);
  auto doc = json::parse(value);
  std::string_view id;
  if (value.empty() || !doc || doc->root()["sessionId"].get(id) != simdjson::SUCCESS)
    return false;
  session_ = std::string(id);
  return true;
}

void WebDriver::deleteSession() {
  if (session_.empty())
    return;
  request("DELETE", "/session/" + session_, "", 30);
  session_.clear();
}

std::string WebDriver::execute(const std::string& script) {
  return request("POST", "/session/" + session_ + "/execute/sync",
                 R"({"script":)" + json::quote(script) + R"(,"args":[]})");
}

std::string WebDriver::findElement(const std::string& xpath) {
  const std::string value = request("POST", "/session/" + session_ + "/element",
                                    R"({"using":"xpath","value":)" + json::quote(xpath) + "}");
  auto doc = json::parse(value);
  simdjson::dom::object object;
  if (value.empty() || !doc || doc->root().get(object) != simdjson::SUCCESS)
    return {};
  // {"element-6066-...": "<id>"}
  for (simdjson::dom::key_value_pair field : object) {
    std::string_view id;
    if (field.value.get(id) == simdjson::SUCCESS)
      return std::string(id);
  }
  return {};
}

bool WebDriver::click(const std::string& element) {
  return request("POST", "/session/" + session_ + "/element/" + element + "/click", "{}") !=
         std::string();
}

}  // namespace sorn::window_testing
