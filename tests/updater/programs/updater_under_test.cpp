// LauncherUpdater.exe as the tests build it: the key from SORN_TEST_PUBLIC_KEY, the time
// limits from SORN_TEST_PARENT_TIMEOUT_MS, SORN_TEST_READY_TIMEOUT_MS,
// SORN_TEST_BUSY_PATIENCE_MS and SORN_TEST_LOCK_TIMEOUT_MS, and words of its own, taken off
// the command line before the updater sees them:
//   --test-kill-at=N        the process is killed (SIGKILL; TerminateProcess on Windows)
//                           right before its Nth file operation;
//   --test-op-log=FILE      each file operation is appended to FILE as "<op> <path>", the
//                           path with "/" separators;
//   --test-busy=SUFFIX@MS   a move whose source ends with SUFFIX fails as a busy file (EBUSY,
//                           as Windows fails it while a program file is still held) until MS
//                           milliseconds after the first try; with MS 0, always.
// A launcher that starts the updater again passes none, so a resumed run is whole.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "selfupdate/files.h"
#include "support/programs.h"
#include "updater/updater.h"

namespace {

std::chrono::milliseconds envMillis(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::chrono::milliseconds(std::atoll(v)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sorn;
  std::vector<std::string> words;
  long killAt = 0;
  std::string opLog, busySuffix;
  std::chrono::milliseconds busyFor{0};
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w.starts_with("--test-kill-at=")) {
      killAt = std::atol(w.c_str() + 15);
    } else if (w.starts_with("--test-op-log=")) {
      opLog = w.substr(14);
    } else if (w.starts_with("--test-busy=") && w.find('@') != std::string::npos) {
      busySuffix = w.substr(12, w.rfind('@') - 12);
      busyFor = std::chrono::milliseconds(std::atoll(w.c_str() + w.rfind('@') + 1));
    } else {
      words.push_back(w);
    }
  }
  if (killAt > 0 || !opLog.empty() || !busySuffix.empty()) {
    using Clock = std::chrono::steady_clock;
    selfupdate::setFileOpHook(
        [=, count = 0L, busySince = std::optional<Clock::time_point>()](
            std::string_view op, const std::string& nativePath) mutable -> Result<void> {
          // One spelling for the tests on every platform.
          std::string path = nativePath;
#ifdef _WIN32
          std::ranges::replace(path, '\\', '/');
#endif
          if (++count == killAt)
            testing::killThisProcess();
          if (!opLog.empty())
            std::ofstream(opLog, std::ios::binary | std::ios::app) << op << " " << path << "\n";
          if (op == "replace" && !busySuffix.empty() && path.ends_with(busySuffix)) {
            if (!busySince)
              busySince = Clock::now();
            if (busyFor.count() == 0 || Clock::now() - *busySince < busyFor)
              return fail(Error::fromErrno(EBUSY, "rename", nativePath));
          }
          return {};
        });
  }

  updater::Options options;
  if (auto self = platform::executablePath())
    options.gameRoot = platform::dirName(*self);
  const auto key =
      hexDecode(std::getenv("SORN_TEST_PUBLIC_KEY") ? std::getenv("SORN_TEST_PUBLIC_KEY") : "");
  if (key && key->size() == 32) {
    crypto::PublicKey k;
    std::copy(key->begin(), key->end(), k.begin());
    options.publicKey = k;
  }
  options.parentTimeout = envMillis("SORN_TEST_PARENT_TIMEOUT_MS", options.parentTimeout);
  options.readyTimeout = envMillis("SORN_TEST_READY_TIMEOUT_MS", options.readyTimeout);
  options.busyPatience = envMillis("SORN_TEST_BUSY_PATIENCE_MS", options.busyPatience);
  options.lockTimeout = envMillis("SORN_TEST_LOCK_TIMEOUT_MS", options.lockTimeout);
  options.pollInterval = std::chrono::milliseconds(20);
  return updater::main(words, options);
}
