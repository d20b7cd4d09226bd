#pragma once
// The whole product on one machine, for the end-to-end tests and scripts/demo: a deployment
// built by tools/deployment/deploy (the same builder the demo uses), and its launcher window
// under Xvfb, driven through the page by WebKitWebDriver.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "window/window_support.h"

namespace sorn::e2e {

using namespace std::chrono_literals;
using window_testing::Clock;

// Everything here runs on a loaded machine: a window, a build or an install may take minutes.
inline constexpr auto kSlow = 240s;
inline constexpr char kWindowTitle[] = "Sorn MMO 啟動器";

// Runs `argv` to its end with its output in `log`; the exit code, or -1 when it cannot start.
int run(const std::vector<std::string>& argv, const std::string& log);

// The processes whose image lies under `prefix` (a folder with its "/", or one executable),
// also when the file was replaced since they started.
std::vector<pid_t> processesUnder(const std::string& prefix);
// A process's command line, program first; empty once it has ended.
std::vector<std::string> commandLine(pid_t pid);

// A deployment in one folder: key, launcher built for it, releases, nginx serving them.
class Deployment {
 public:
  // Builds a new one in `dir` (new or empty); nginx runs until the object ends. With
  // `endpointPort` the launcher's endpoint is a server of the caller's own on that port;
  // `options` are further words of "deploy create" ("--limit-rate", "256k").
  static std::unique_ptr<Deployment> create(const std::string& dir, const std::string& logDir,
                                            int endpointPort = 0,
                                            const std::vector<std::string>& options = {});
  // One that someone else built and stops (scripts/demo).
  static std::unique_ptr<Deployment> open(const std::string& dir, const std::string& logDir);
  ~Deployment();

  // A value of its deployment.env (ENDPOINT, LAUNCHER_DIR, GAME_DIR, GAME_VERSION...).
  std::string get(const std::string& key) const;
  std::string gameFile(const std::string& rel) const { return get("GAME_DIR") + "/" + rel; }
  // The player's launcher executable.
  std::string launcher() const { return get("LAUNCHER_DIR") + "/Sorn-MMO.exe"; }
  // A file of the client of release `version` (default: the one published last).
  std::string clientFile(const std::string& rel, const std::string& version = "") const {
    return get("DEPLOYMENT") + "/client/" + (version.empty() ? get("GAME_VERSION") : version) +
           "/" + rel;
  }
  // Publishes the next game release (one file changed, one added, one removed).
  bool updateGame(const std::string& version);
  // Publishes the client folder `client` as the next game release.
  bool publishGame(const std::string& client, const std::string& version);
  // Publishes `file` as the launcher, under the launcher's own build version.
  bool publishLauncher(const std::string& file);
  // The paths nginx has been asked for that start with `prefix`, in order.
  std::vector<std::string> requests(const std::string& prefix) const;
  // The same with nginx's answer: its status and the body bytes it sent.
  struct Response {
    std::string path;
    int status = 0;
    int64_t bytes = 0;
  };
  std::vector<Response> responses(const std::string& prefix) const;
  // Ends every process whose image lies in the deployment folder (launcher, updater, game).
  void endProcesses() const;
  // Sends `signal` to nginx's master and workers: SIGSTOP holds every transfer where it is,
  // SIGCONT lets them go on. False when nginx cannot be found.
  bool signalServer(int signal) const;

 private:
  Deployment(std::string dir, std::string logDir, bool owned);
  bool load();
  // Runs a deploy command on this deployment and reads its deployment.env again.
  bool deploy(std::vector<std::string> argv);
  std::string dir_, logDir_;
  bool owned_ = false;
  std::map<std::string, std::string> env_;
};

// The deployment's launcher in its window, driven through the page. Xvfb (or a display)
// must be named by DISPLAY.
class LauncherWindow {
 public:
  // `program` starts the launcher (default: the deployment's Sorn-MMO.exe); it lies in the
  // launcher folder and ends in that folder's Sorn-MMO.exe.
  LauncherWindow(const Deployment& deployment, std::string logDir, std::string program = "");
  ~LauncherWindow();

  // Starts Sorn-MMO.exe of the launcher folder and waits for its page and bridge.
  bool open();
  // Only starts it under the driver: its start-up check may hand over to the updater and end
  // it before the page could be waited for.
  bool start();
  // Closes the window through the page, as the player does.
  void close();
  const std::string& error() const { return error_; }

  // A field of the launcher state (GetState), as JSON text ("\"ready\"", "true"...).
  std::string state(const std::string& field);
  // The text of a string field of the state.
  std::string text(const std::string& field);
  bool waitForText(const std::string& field, const std::string& value,
                   Clock::duration timeout = kSlow);
  // Waits until the main button reads `label` and can be pressed.
  bool waitForButton(const std::string& label, Clock::duration timeout = kSlow);
  // Presses the enabled button reading `label` (main button, dialog buttons).
  bool press(const std::string& label);
  // Clicks the first element matching `xpath`.
  bool click(const std::string& xpath);
  // Runs `script` in the page; its value as JSON text.
  std::string execute(const std::string& script);
  // The window as the player sees it, as a PNG file.
  bool screenshot(const std::string& path);

 private:
  std::string logDir_, log_;
  std::string program_, image_;
  int opened_ = 0;
  std::unique_ptr<window_testing::WebDriver> driver_;
  std::string error_;
};

// Screenshots of the steps of a flow, numbered in order in one folder, each step announced on
// standard output.
class Steps {
 public:
  explicit Steps(std::string folder);
  void shot(LauncherWindow& window, const std::string& name);
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  int count_ = 0;
};

// The names of the files that reach a folder (written, or moved in) from now on, also those
// that are removed again at once.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder);  // made when missing
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Whether `name` has arrived, waiting up to `timeout` for it.
  bool arrived(const std::string& name, Clock::duration timeout = Clock::duration::zero());

 private:
  int fd_ = -1;
  std::set<std::string> names_;
};

// The demo game's report of its last start ({"pid", "args", "accepted"...}), or empty.
std::string gameReport(const std::string& path);

}  // namespace sorn::e2e
