// demo-game: a stand-in game client for the demo and the end-to-end tests, published in a
// release as the extensionless "game".
//
//   game sorn-launch-2026 sorn-connect-host=<host> sorn-connect-port=<1-65535>
//   sorn-connect-tls=<0|1>
//
// Anything else (a missing, misplaced or extra word) is refused at once: one line on standard
// error and exit code 2. Otherwise it reads "kelv.ini" beside the executable, if present, for
// the resolution it would use (the last "resolution <width> <height>" line; 1600x900 without
// one), and keeps running until it is closed (its window, or SIGTERM/SIGINT; exit code 0). With
// a display it shows a small window with what it was given; without one it prints one line on
// standard output. It writes nothing into its own folder.
//
// Report for tests: when the environment variable SORN_DEMO_GAME_REPORT names a file outside
// the game's folder, the program writes there once, before it waits (or before it exits when
// it refuses), one compact JSON object and replaces the file atomically (temporary file beside
// it, then rename), so a reader sees either no file, an older report or this one whole:
//   {"pid":1234,"args":["sorn-launch-2026","sorn-connect-host=…",…],"workingFolder":"/…",
//    "accepted":true,"reason":"","resolution":"1600x900","view":"window"|"console"}
// "args" are the words after the program itself; "reason" is the refusal's text when
// "accepted" is false ("view" is then "none").

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "release/game_client.h"

namespace {

constexpr std::string_view kReportVariable = "SORN_DEMO_GAME_REPORT";
constexpr std::string_view kDefaultResolution = "1600x900";

struct Endpoint {
  std::string host;
  std::string port;
  bool tls = false;
};

std::optional<std::string_view> valueAfter(std::string_view word, std::string_view prefix) {
  if (!word.starts_with(prefix))
    return std::nullopt;
  return word.substr(prefix.size());
}

bool validPort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() == '0')
    return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value <= 65535;
}

// The endpoint, or the reason the command line is refused.
std::pair<std::optional<Endpoint>, std::string> readCommandLine(
    const std::vector<std::string>& args) {
  if (args.empty() || args[0] != sorn::game::kLaunchArgument)
    return {std::nullopt, "the first argument must be " + std::string(sorn::game::kLaunchArgument)};
  if (args.size() != 4)
    return {std::nullopt, "expected the launch argument and three sorn-connect- arguments, got " +
                              std::to_string(args.size()) + " arguments"};
  Endpoint endpoint;
  auto host = valueAfter(args[1], "sorn-connect-host=");
  if (!host || host->empty())
    return {std::nullopt, "the second argument must be sorn-connect-host=<host>"};
  auto port = valueAfter(args[2], "sorn-connect-port=");
  if (!port || !validPort(*port))
    return {std::nullopt, "the third argument must be sorn-connect-port=<1-65535>"};
  auto tls = valueAfter(args[3], "sorn-connect-tls=");
  if (!tls || (*tls != "0" && *tls != "1"))
    return {std::nullopt, "the fourth argument must be sorn-connect-tls=<0|1>"};
  endpoint.host = std::string(*host);
  endpoint.port = std::string(*port);
  endpoint.tls = *tls == "1";
  return {endpoint, ""};
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
      ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
      ++i;
    if (i > start)
      out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

bool isResolutionKey(std::string_view word) {
  constexpr std::string_view kKey = "resolution";
  if (word.size() != kKey.size())
    return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (char(std::tolower(static_cast<unsigned char>(word[i]))) != kKey[i])
      return false;
  return true;
}

std::string resolutionFrom(const std::string& iniPath) {
  auto text = sorn::platform::readFile(iniPath);
  std::string resolution(kDefaultResolution);
  if (!text)
    return resolution;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const auto w = words(rest.substr(0, end));
    if (w.size() >= 3 && isResolutionKey(w[0]))
      resolution = w[1] + "x" + w[2];
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return resolution;
}

bool inside(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

struct Report {
  std::vector<std::string> args;
  bool accepted = false;
  std::string reason;
  std::string resolution;
  std::string view = "none";
};

void writeReport(const std::string& gameFolder, const Report& report) {
  const char* target = std::getenv(kReportVariable.data());
  if (!target || !*target)
    return;
  auto path = sorn::platform::absolutePath(target);
  if (!path || inside(*path, gameFolder)) {
    std::fprintf(stderr, "demo-game: %s must name a file outside the game folder\n",
                 kReportVariable.data());
    return;
  }
  sorn::json::Writer w;
  w.beginObject();
  w.field("pid", int64_t(::getpid()));
  w.key("args");
  w.beginArray();
  for (const std::string& arg : report.args)
    w.string(arg);
  w.endArray();
  auto cwd = sorn::platform::absolutePath(".");
  w.field("workingFolder", cwd ? *cwd : std::string());
  w.field("accepted", report.accepted);
  w.field("reason", report.reason);
  w.field("resolution", report.resolution);
  w.field("view", report.view);
  w.endObject();
  if (auto written =
          sorn::platform::writeFileAtomic(*path, w.str(), ".tmp-" + std::to_string(::getpid()));
      !written)
    std::fprintf(stderr, "demo-game: report: %s\n", written.error().text().c_str());
}

std::string summary(const Endpoint& endpoint, const std::string& resolution) {
  return "Sorn demo game: server " + endpoint.host + ":" + endpoint.port + " over " +
         (endpoint.tls ? "wss" : "ws") + ", resolution " + resolution;
}

gboolean quitOnSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void runWindow(const Endpoint& endpoint, const std::string& resolution,
               const std::function<void()>& shown) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Sorn demo game");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 200);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 16);
  const std::string lines[] = {
      "Server host: " + endpoint.host,
      "Server port: " + endpoint.port,
      std::string("Transport: ") + (endpoint.tls ? "wss" : "ws"),
      "Resolution: " + resolution,
  };
  for (const std::string& line : lines) {
    GtkWidget* label = gtk_label_new(line.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
  g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
  gtk_widget_show_all(window);
  shown();
  gtk_main();
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto self = sorn::platform::executablePath();
  const std::string gameFolder = self ? sorn::platform::dirName(*self) : std::string();

  Report report;
  report.args = args;
  auto [endpoint, reason] = readCommandLine(args);
  if (!endpoint) {
    report.reason = reason;
    writeReport(gameFolder, report);
    std::fprintf(stderr, "demo-game: %s\n", reason.c_str());
    return 2;
  }
  report.accepted = true;
  report.resolution = resolutionFrom(sorn::platform::joinPath(gameFolder, "kelv.ini"));

  if (gtk_init_check(&argc, &argv)) {
    report.view = "window";
    runWindow(*endpoint, report.resolution, [&] { writeReport(gameFolder, report); });
    // GTK keeps its global state until the process ends; leave without exit handlers, which
    // would only walk (and, under a leak checker, report) that state.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // Blocked before the report, so a reader that stops the program right after gets exit code 0.
  const sigset_t stop = terminationSignals();
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  report.view = "console";
  std::printf("%s\n", summary(*endpoint, report.resolution).c_str());
  std::fflush(stdout);
  writeReport(gameFolder, report);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
