// The entry point: picks one of four ways of running from the command line alone. The tests
// run in this order and compare whole words, letter case included.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/aspect_ratio.h"
#include "backend/self_update.h"
#include "base/version.h"
#include "launcherinstance/instance.h"
#include "platform/process.h"
#include "selfupdate/files.h"
#include "shell/shell.h"
#include "shell/window_icon.h"
#include "validation/content_release.h"
#include "validation/update_engine.h"

namespace {

using namespace sorn;

void printLine(std::FILE* out, std::string_view prefix, std::string_view text) {
  std::fprintf(out, "%.*s%.*s\n", int(prefix.size()), prefix.data(), int(text.size()), text.data());
}

int validateContentRelease(std::span<const std::string_view> args) {
  auto validated = sorn::validation::validateLauncherContentRelease(args, std::cout, std::cerr);
  std::cout.flush();
  if (!validated) {
    printLine(stderr, "launcher content release validation: ", validated.error().text());
    return 1;
  }
  return 0;
}

int validateUpdateEngine() {
  auto validated = sorn::validation::validateLauncherUpdateEngine(std::cout);
  std::cout.flush();
  if (!validated) {
    printLine(stderr, "launcher update validation: ", validated.error().text());
    return 1;
  }
  printLine(stdout, "", "launcher update validation passed");
  return 0;
}

bool hasWord(std::span<const std::string_view> args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

shell::Options windowOptions(const std::shared_ptr<app::App>& app,
                             std::span<const std::string_view> args) {
  shell::Options o;
  o.title = "Sorn MMO 啟動器";
  o.width = 1280;
  o.height = 720;
  o.minWidth = 960;
  o.minHeight = 540;
  o.frameless = true;
  o.background = {27, 38, 54, 1};
  o.windowClassName = std::string(app::kLauncherWindowClass);
  o.page = shell::embeddedPage();
  o.icon = shell::embeddedWindowIcon();
  o.onStartup = [app](const shell::WindowPtr& w) { app->startup(w); };
  o.onDomReady = [app](const shell::WindowPtr& w) { app->domReady(w); };
  o.onShutdown = [app](const shell::WindowPtr& w) { app->shutdown(w); };
  o.arguments.assign(args.begin(), args.end());
  o.singleInstanceKey = launcherinstance::InstanceID(app->root());
  o.onSecondInstance = [app](std::vector<std::string> words, std::string folder) {
    app->focusExistingInstance(words, folder);
  };
  o.bindings = app->bindings();
#ifdef SORN_WINDOW_AUTOMATION
  if (hasWord(args, "--automation"))
    o.automation = shell::Automation::AllowWhenDriven;
#endif
  return o;
}

// The windowed run ends the process here, with the exit code and without destructors: an
// operation may still be running on its own thread (the journal makes stopping it anywhere
// safe), and neither the backend nor any static object may be torn down under it.
[[noreturn]] void endProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void runWindowed(std::span<const std::string_view> args) {
  auto root = launcherinstance::ClientRoot();
  if (!root) {
    printLine(stderr, "launcher client root: ", root.error().text());
    endProcess(1);
  }
  const std::vector<std::string> words(args.begin(), args.end());
  const selfupdate::RuntimeContext runtime = selfupdate::ContextFromArgs(words);
  // A new launcher that never confirmed goes back to the updater before any window: one that
  // cannot show its window must still get the previous launcher back.
  if (auto handed =
          backend::resumeAppliedUpdate(*root, runtime, backend::loadEmbeddedBackendConfig);
      !handed)
    printLine(stderr, "self-update resume: ", handed.error().text());
  else if (*handed)
    endProcess(0);
  const bool devUI = hasWord(args, "--launcher-dev-ui");
  auto app = app::NewApp(*root, runtime.Session, runtime.SHA256, devUI);
  if (auto ran = shell::run(windowOptions(app, args)); !ran)
    printLine(stderr, "Error: ", ran.error().text());
  endProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words = sorn::platform::commandLineArguments(argc, argv);
  const std::vector<std::string_view> args(words.begin(), words.end());
  if (!args.empty() && args[0] == "--validate-content-release")
    return validateContentRelease(std::span(args).subspan(1));
  if (args.size() == 1 && args[0] == "--version") {
    printLine(stdout, "", sorn::kBuildVersion);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--validate-update-engine")
    return validateUpdateEngine();
  runWindowed(args);
}
