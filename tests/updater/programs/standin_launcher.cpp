// A stand-in for the launcher in the updater's tests: what the real one does when it starts,
// without a window. First, as the real one does before its window, a new launcher in place
// that never confirmed is handed back to the updater (the stand-in then ends). Then what it
// does comes from the last line of its own file, "#standin <mode> <tag>":
//   up    writes its ready marker (as the page-ready callback does), runs the update check
//         against SORN_TEST_ENDPOINT under SORN_TEST_PUBLIC_KEY, and ends when it has handed
//         over to the updater or when the check is over;
//   exit  ends with code 3, without a marker: a launcher whose window cannot come up;
//   hang  sleeps without a marker until it is ended.
// Every start appends one line to SORN_TEST_LAUNCH_LOG: "<tag> <session or -> <outcome>",
// the outcome being "handed-back", "handed-over", "exited", "hung", or the check's final
// status followed by "warned" and "verified" where they apply.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/launcher_backend.h"
#include "backend/self_update.h"
#include "base/text.h"
#include "launcherinstance/instance.h"
#include "platform/files.h"
#include "platform/process.h"
#include "selfupdate/files.h"

namespace {

using namespace sorn;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void logLine(const std::string& line) {
  std::ofstream(env("SORN_TEST_LAUNCH_LOG"), std::ios::binary | std::ios::app) << line + "\n";
}

class QuitSink : public backend::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  bool waitForQuit(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return quit_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  auto self = platform::executablePath();
  if (!self)
    return 10;
  const std::string launcherRoot = platform::dirName(*self);
  const std::string gameRoot = launcherinstance::GameRoot(launcherRoot);

  auto bytes = platform::readFile(*self);
  if (!bytes)
    return 11;
  std::string trailer = bytes->substr(bytes->rfind("#standin ") + 9);
  trailer.resize(trailer.find('\n'));
  const std::string mode = trailer.substr(0, trailer.find(' '));
  const std::string tag = trailer.substr(trailer.find(' ') + 1);

  const selfupdate::RuntimeContext context = selfupdate::ContextFromArgs(words);
  const std::string prefix = tag + " " + (context.Session.empty() ? "-" : context.Session) + " ";
  const std::string endpoint = env("SORN_TEST_ENDPOINT");
  const auto key = hexDecode(env("SORN_TEST_PUBLIC_KEY"));
  if (!key || key->size() != 32)
    return 12;
  crypto::PublicKey publicKey;
  std::copy(key->begin(), key->end(), publicKey.begin());
  const backend::ConfigSource config = [&]() -> Result<backend::BackendConfig> {
    return backend::BackendConfig{.Endpoint = endpoint, .PublicKey = publicKey};
  };

  auto handedBack = backend::resumeAppliedUpdate(launcherRoot, context, config);
  if (!handedBack) {
    logLine(prefix + "resume-error " + handedBack.error().text());
  } else if (*handedBack) {
    logLine(prefix + "handed-back");
    return 0;
  }
  if (mode == "exit") {
    logLine(prefix + "exited");
    return 3;
  }
  if (mode == "hang") {
    logLine(prefix + "hung");
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 4;
  }

  if (auto ready = selfupdate::ConfirmReady(gameRoot, context.Session, context.SHA256); !ready)
    logLine(prefix + "marker-error " + ready.error().text());

  auto backend =
      backend::NewLauncherBackend(launcherRoot, gameRoot, backend::SkipSelfUpdateOnce::No, config);
  auto sink = std::make_shared<QuitSink>();
  backend->Startup(sink, Context::background());
  if (!backend->CheckForUpdates())
    return 13;
  backend->waitIdle();
  const auto state = backend->GetState();
  if (state.Status == "self-update-restarting") {
    logLine(prefix + (sink->waitForQuit(std::chrono::seconds(10)) ? "handed-over" : "no-quit"));
    return 0;
  }
  std::string outcome = state.Status;
  if (!state.Warning.empty())
    outcome += " warned";
  if (backend->selfUpdateVerified())
    outcome += " verified";
  if (!state.Error.empty())
    outcome += " (" + state.Error + ")";
  logLine(prefix + outcome);
  return 0;
}
