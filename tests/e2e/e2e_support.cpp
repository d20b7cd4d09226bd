#include "e2e/e2e_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/temp_dir.h"

namespace sorn::e2e {

namespace fs = std::filesystem;
using window_testing::Child;
using window_testing::waitUntil;

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string deployTool() {
  return std::string(SORN_SOURCE_DIR) + "/tools/deployment/deploy";
}

// A deployment.env value as `printf %q` wrote it: backslashes escape the next character.
std::string unquote(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size())
      ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

std::vector<pid_t> processesUnder(const std::string& prefix) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string image = fs::read_symlink(e.path() / "exe", ec);
    if (ec)
      continue;
    if (image.ends_with(" (deleted)"))
      image.resize(image.size() - 10);
    if (image.starts_with(prefix))
      found.push_back(pid_t(std::stol(name)));
  }
  return found;
}

std::vector<std::string> commandLine(pid_t pid) {
  std::vector<std::string> words;
  std::istringstream in(readText("/proc/" + std::to_string(pid) + "/cmdline"));
  for (std::string word; std::getline(in, word, '\0');)
    words.push_back(word);
  return words;
}

int run(const std::vector<std::string>& argv, const std::string& log) {
  Child child(argv, log);
  if (!child.started())
    return -1;
  return child.waitExit(30min).value_or(-1);
}

Deployment::Deployment(std::string dir, std::string logDir, bool owned)
    : dir_(std::move(dir)), logDir_(std::move(logDir)), owned_(owned) {}

std::unique_ptr<Deployment> Deployment::create(const std::string& dir, const std::string& logDir,
                                               int endpointPort,
                                               const std::vector<std::string>& options) {
  std::vector<std::string> argv = {deployTool(), "create", dir, "--build", SORN_BUILD_DIR};
  if (endpointPort)
    argv.insert(argv.end(), {"--endpoint-port", std::to_string(endpointPort)});
  argv.insert(argv.end(), options.begin(), options.end());
  const std::string log = logDir + "/deploy-create.log";
  std::unique_ptr<Deployment> d(new Deployment(dir, logDir, true));
  if (run(argv, log) != 0 || !d->load()) {
    ADD_FAILURE() << "deploy create failed:\n" << readText(log);
    return nullptr;
  }
  return d;
}

std::unique_ptr<Deployment> Deployment::open(const std::string& dir, const std::string& logDir) {
  std::unique_ptr<Deployment> d(new Deployment(dir, logDir, false));
  if (!d->load()) {
    ADD_FAILURE() << dir << " is not a deployment";
    return nullptr;
  }
  return d;
}

Deployment::~Deployment() {
  if (!owned_)
    return;
  endProcesses();
  run({deployTool(), "stop", dir_}, logDir_ + "/deploy-stop.log");
}

bool Deployment::load() {
  std::ifstream in(dir_ + "/deployment.env");
  if (!in)
    return false;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos)
      env_[line.substr(0, eq)] = unquote(std::string_view(line).substr(eq + 1));
  }
  return env_.contains("LAUNCHER_DIR");
}

std::string Deployment::get(const std::string& key) const {
  auto it = env_.find(key);
  return it == env_.end() ? std::string() : it->second;
}

bool Deployment::updateGame(const std::string& version) {
  return deploy({"update-game", dir_, version}) && get("GAME_VERSION") == version;
}

bool Deployment::publishGame(const std::string& client, const std::string& version) {
  return deploy({"publish-game", dir_, version, client}) && get("GAME_VERSION") == version;
}

bool Deployment::publishLauncher(const std::string& file) {
  return deploy({"publish-launcher", dir_, file});
}

bool Deployment::deploy(std::vector<std::string> argv) {
  const std::string log = logDir_ + "/deploy-" + argv.front() + ".log";
  argv.insert(argv.begin(), deployTool());
  if (run(argv, log) != 0) {
    ADD_FAILURE() << "deploy " << argv[1] << " failed:\n" << readText(log);
    return false;
  }
  return load();
}

std::vector<std::string> Deployment::requests(const std::string& prefix) const {
  std::vector<std::string> paths;
  for (Response& r : responses(prefix))
    paths.push_back(std::move(r.path));
  return paths;
}

std::vector<Deployment::Response> Deployment::responses(const std::string& prefix) const {
  std::vector<Response> out;
  std::istringstream log(readText(get("NGINX_STATE") + "/access.log"));
  std::string line;
  while (std::getline(log, line)) {
    // ... "GET /launcher/v1/files/... HTTP/1.1" 200 1234 ...
    const size_t start = line.find("\"GET ");
    const size_t end = line.find(" HTTP/", start == std::string::npos ? 0 : start);
    const size_t quote = line.find('"', end == std::string::npos ? 0 : end);
    if (start == std::string::npos || end == std::string::npos || quote == std::string::npos)
      continue;
    Response r{line.substr(start + 5, end - start - 5)};
    if (!r.path.starts_with(prefix))
      continue;
    std::istringstream(line.substr(quote + 1)) >> r.status >> r.bytes;
    out.push_back(std::move(r));
  }
  return out;
}

void Deployment::endProcesses() const {
  const std::string prefix = dir_ + "/";
  for (pid_t pid : processesUnder(prefix))
    ::kill(pid, SIGKILL);
  waitUntil([&] { return processesUnder(prefix).empty(); }, 30s);
}

bool Deployment::signalServer(int signal) const {
  pid_t master = 0;
  std::istringstream(readText(get("NGINX_STATE") + "/nginx.pid")) >> master;
  if (master <= 0 || ::kill(master, signal) != 0)
    return false;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // "pid (name) state ppid ...": the name may hold anything, so read from its end.
    const std::string stat = readText(e.path() / "stat");
    const size_t name = stat.rfind(')');
    char state = 0;
    pid_t parent = 0;
    if (name != std::string::npos &&
        (std::istringstream(stat.substr(name + 1)) >> state >> parent) && parent == master)
      ::kill(pid_t(std::stol(pid)), signal);
  }
  return true;
}

LauncherWindow::LauncherWindow(const Deployment& deployment, std::string logDir,
                               std::string program)
    : logDir_(std::move(logDir)),
      program_(program.empty() ? deployment.launcher() : std::move(program)),
      image_(program_.substr(0, program_.rfind('/')) + "/Sorn-MMO.exe") {}

LauncherWindow::~LauncherWindow() {
  close();
}

bool LauncherWindow::start() {
  close();
  log_ = logDir_ + "/launcher-" + std::to_string(++opened_) + ".log";
  driver_ = std::make_unique<window_testing::WebDriver>(log_);
  if (!driver_->newSession(program_, {"--automation"})) {
    error_ = driver_->error() + "\n" + readText(log_);
    return false;
  }
  return true;
}

bool LauncherWindow::open() {
  if (!start())
    return false;
  if (!waitUntil(
          [&] {
            return driver_->execute(
                       "return document.readyState === 'complete' && "
                       "typeof window.sorn === 'object'") == "true";
          },
          kSlow)) {
    error_ = "the page did not come up: " + driver_->error() + "\n" + readText(log_);
    return false;
  }
  // The start-up check runs first, and a press while it runs is refused.
  static const std::set<std::string> starting = {"", "checking", "self-update-checking",
                                                 "self-update-downloading"};
  if (!waitUntil([&] { return !starting.contains(text("status")); }, kSlow)) {
    error_ = "the start-up check did not end: " + text("status");
    return false;
  }
  return true;
}

void LauncherWindow::close() {
  if (!driver_)
    return;
  driver_.reset();  // ends the session and its launcher
  // The next launcher of this folder must not meet this one's single-instance lock.
  if (waitUntil([&] { return processesUnder(image_).empty(); }, 60s))
    return;
  // Ending a driven session is the driver's business, not the player's close (the window
  // tests cover that): a launcher it leaves behind is ended here.
  std::fprintf(stderr, "note: the launcher outlived its driver session; ending it\n");
  for (pid_t pid : processesUnder(image_))
    ::kill(pid, SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return processesUnder(image_).empty(); }, 30s))
      << "the launcher did not end";
}

std::string LauncherWindow::execute(const std::string& script) {
  return driver_ ? driver_->execute(script) : std::string();
}

std::string LauncherWindow::state(const std::string& field) {
  return execute("return window.sorn.call('GetState').then(s => s[" + json::quote(field) +
                 "] ?? null)");
}

std::string LauncherWindow::text(const std::string& field) {
  const std::string value = state(field);
  auto doc = json::parse(value);
  std::string_view s;
  if (value.empty() || !doc || doc->root().get(s) != simdjson::SUCCESS)
    return value;
  return std::string(s);
}

bool LauncherWindow::waitForText(const std::string& field, const std::string& value,
                                 Clock::duration timeout) {
  return waitUntil([&] { return text(field) == value; }, timeout);
}

namespace {

std::string enabledButton(const std::string& label) {
  return "//button[normalize-space(.)=" + json::quote(label) + " and not(@disabled)]";
}

}  // namespace

bool LauncherWindow::waitForButton(const std::string& label, Clock::duration timeout) {
  return driver_ &&
         waitUntil([&] { return !driver_->findElement(enabledButton(label)).empty(); }, timeout);
}

bool LauncherWindow::press(const std::string& label) {
  return waitForButton(label) && click(enabledButton(label));
}

bool LauncherWindow::click(const std::string& xpath) {
  if (!driver_)
    return false;
  std::string element;
  waitUntil([&] { return !(element = driver_->findElement(xpath)).empty(); }, kSlow);
  if (element.empty() || !driver_->click(element)) {
    error_ = "cannot click " + xpath + ": " + driver_->error();
    return false;
  }
  return true;
}

// Read from the display: the web view's own picture of a page drawn on the CPU waits for the
// page's next paint, which a page at rest never makes.
bool LauncherWindow::screenshot(const std::string& path) {
  const char* display = std::getenv("DISPLAY");
  window_testing::XView x(display ? display : "");
  const std::vector<pid_t> launchers = processesUnder(image_);
  for (const window_testing::WindowInfo& w : x.windowsTitled(kWindowTitle))
    if (w.viewable && std::ranges::find(launchers, w.pid) != launchers.end())
      return x.screenshot(path, w.id);
  error_ = "no window of the launcher on the display";
  return false;
}

Steps::Steps(std::string folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
}

void Steps::shot(LauncherWindow& window, const std::string& name) {
  char number[16];
  std::snprintf(number, sizeof number, "%02d", ++count_);
  const std::string path = folder_ + "/" + number + "-" + name + ".png";
  std::printf("step %s: %s (%s)\n", number, name.c_str(), path.c_str());
  std::fflush(stdout);
  // The button's and the bar's transitions (a few tenths of a second) end first, so that the
  // picture shows the page as it stays.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(window.screenshot(path)) << "no screenshot of " << name;
}

FolderWatch::FolderWatch(const std::string& folder) {
  fs::create_directories(folder);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
    ADD_FAILURE() << "cannot watch " << folder;
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool FolderWatch::arrived(const std::string& name, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    alignas(inotify_event) char buf[4096];
    ssize_t n = 0;
    while (fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0)
          names_.insert(event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (names_.contains(name) || fd_ < 0 || left.count() <= 0)
      return names_.contains(name);
    pollfd ready{fd_, POLLIN, 0};
    ::poll(&ready, 1, int(left.count()));
  }
}

std::string gameReport(const std::string& path) {
  return readText(path);
}

}  // namespace sorn::e2e
