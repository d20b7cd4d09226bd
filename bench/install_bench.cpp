// Whole installs and update checks through the launcher backend, driven by bench/run's
// "install" section against a release served by nginx.
//
//   install_bench release DIR MIB FILES   a signed release of FILES files totalling about MIB
//                                         MiB (half text that compresses, half random bytes
//                                         published raw; sizes spread from KiB to tens of
//                                         MiB) in DIR: manifest.json (compact) and
//                                         files/payloads/; prints the public key, and writes
//                                         DIR/payloads.txt: "<payload path> <file sha256>"
//   install_bench install ENDPOINT KEY LAUNCHER_DIR
//                                         InstallOrUpdate into LAUNCHER_DIR/SornMMO; prints
//                                         seconds from the start to "ready", files, bytes,
//                                         the process's peak RSS and milliseconds from the
//                                         start to each phase
//   install_bench cancel-half ENDPOINT KEY LAUNCHER_DIR
//                                         InstallOrUpdate, cancelled once half the payload
//                                         bytes are in; prints the bytes in at the cancel
//   install_bench check ENDPOINT KEY LAUNCHER_DIR
//                                         CheckForUpdates of an installed release (the first
//                                         check after start); prints milliseconds from the
//                                         start to "ready" and to each phase
//   install_bench check-steps ENDPOINT KEY LAUNCHER_DIR
//                                         the check's three long steps called one after the
//                                         other in a fresh process: the signed manifest
//                                         fetched and verified, the installed records read and
//                                         verified, the plan; prints each one's milliseconds
//                                         and the peak RSS after it
//
// Exit status 1 when the operation does not end in "ready" (cancel-half: in "error").

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/launcher_backend.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "engine/metadata.h"
#include "engine/plan.h"
#include "platform/files.h"
#include "release/content.h"
#include "release/fetch.h"
#include "release/game_client.h"
#include "release/manifest.h"
#include "release/signature.h"

namespace {

using namespace sorn;
using Clock = std::chrono::steady_clock;

long peakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// User and system time of the whole process so far, every thread included.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

int failWith(const std::string& text) {
  std::fprintf(stderr, "install_bench: %s\n", text.c_str());
  return 1;
}

struct Rng {
  uint64_t x = 0x9e3779b97f4a7c15;
  uint64_t next() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  }
  double unit() { return double(next() >> 11) / double(uint64_t(1) << 53); }
};

// Writes `size` bytes: lines of words from a small vocabulary (compresses about 3:1) or
// random bytes (does not compress).
Result<void> writeContent(const std::string& path, int64_t size, bool text, Rng& rng) {
  static const std::vector<std::string> words = [] {
    Rng r;
    std::vector<std::string> w(4096);
    for (std::string& s : w)
      for (size_t n = 3 + r.next() % 9; n > 0; --n)
        s += char('a' + r.next() % 26);
    return w;
  }();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  for (int64_t written = 0; written < size;) {
    chunk.clear();
    while (chunk.size() < (1u << 20)) {
      if (text) {
        for (int i = 0; i < 12; ++i)
          chunk += words[rng.next() % words.size()], chunk += ' ';
        chunk += '\n';
      } else {
        uint64_t v = rng.next();
        chunk.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
    }
    const size_t n = size_t(std::min<int64_t>(int64_t(chunk.size()), size - written));
    out.write(chunk.data(), std::streamsize(n));
    written += int64_t(n);
  }
  out.close();
  if (!out)
    return fail("cannot write " + path);
  return {};
}

// One file of the release: its payload in place under DIR/files, the entry in `m`.
Result<void> addFile(const std::string& dir, const std::string& scratch, const std::string& path,
                     int64_t size, bool text, Rng& rng, release::launcherManifest& m,
                     std::ofstream& list) {
  SORN_TRY(writeContent(scratch, size, text, rng));
  SORN_ASSIGN(release::FileHash file, release::hashFile(scratch));
  // Level 3 rather than the publisher's strongest: a gibibyte at the strongest level takes
  // many minutes, and the launcher decodes either at the same speed.
  const std::string encoded = scratch + ".zst";
  SORN_ASSIGN(release::FileHash payload,
              release::encodeLauncherContent(scratch, encoded, {.level = 3}));
  release::launcherFile f;
  f.Path = path;
  f.Size = file.size;
  f.SHA256 = file.sha256;
  if (payload.size > 0 && payload.size < file.size) {
    f.Download = {"zstd", release::launcherPayloadPath("zstd", payload.sha256), payload.size,
                  payload.sha256};
    SORN_TRY(platform::renameReplace(encoded, dir + "/files/" + f.Download.Path));
    SORN_TRY(platform::removeFile(scratch));
  } else {
    f.Download = {"raw", release::launcherPayloadPath("raw", file.sha256), file.size, file.sha256};
    SORN_TRY(platform::renameReplace(scratch, dir + "/files/" + f.Download.Path));
    SORN_TRY(platform::removeFile(encoded));
  }
  list << f.Download.Path << ' ' << f.SHA256 << '\n';
  m.Files->push_back(std::move(f));
  return {};
}

int makeRelease(const std::string& dir, long mib, long files) {
  Result<crypto::KeyPair> key = crypto::generateEd25519();
  if (!key)
    return failWith(key.error().text());
  if (auto r = platform::makeDirs(dir + "/files/payloads"); !r)
    return failWith(r.error().text());
  release::launcherManifest m;
  m.Schema = release::kManifestSchema;
  m.DownloadProfile = std::string(release::kDownloadProfile);
  m.Version = "bench";
  m.Executable = std::string(release::kExecutable);
  m.LaunchArgs = std::vector<std::string>{std::string(game::kLaunchArgument)};
  m.Files.emplace();
  m.Defaults.emplace();

  // Sizes spread evenly on a log scale from 4 KiB to 48 MiB, then scaled to the total.
  Rng rng;
  std::vector<double> weights(size_t(files - 1));
  double sum = 0;
  for (double& w : weights)
    sum += (w = std::exp(std::log(4096.0) + rng.unit() * std::log(48.0 * 1024 * 1024 / 4096.0)));
  const double scale = double(mib) * 1048576.0 / sum;

  std::ofstream list(dir + "/payloads.txt", std::ios::trunc);
  const std::string scratch = dir + "/scratch";
  if (auto r = addFile(dir, scratch, "game", 65536, false, rng, m, list); !r)
    return failWith(r.error().text());
  for (size_t i = 0; i < weights.size(); ++i) {
    const int64_t size = std::max<int64_t>(1, int64_t(weights[i] * scale));
    const std::string path = "Data/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".pak";
    if (auto r = addFile(dir, scratch, path, size, i % 2 == 0, rng, m, list); !r)
      return failWith(r.error().text());
  }
  if (auto r = release::signLauncherManifest(key->privateKey, m); !r)
    return failWith(r.error().text());
  // Compact, as tens of thousands of entries written indented would pass the 8 MiB limit.
  json::Writer w(json::Writer::Style::Compact);
  release::writeLauncherManifestJson(w, m);
  if (auto r = platform::writeFileAtomic(dir + "/manifest.json", w.str(), ".new"); !r)
    return failWith(r.error().text());
  std::printf("%s\n", hexEncode(key->publicKey).c_str());
  return 0;
}

// A number field of a compact state record, or -1.
int64_t stateNumber(std::string_view record, std::string_view field) {
  const std::string key = "\"" + std::string(field) + "\":";
  const size_t at = record.find(key);
  if (at == std::string_view::npos)
    return -1;
  int64_t v = 0;
  for (size_t i = at + key.size(); i < record.size() && record[i] >= '0' && record[i] <= '9'; ++i)
    v = v * 10 + (record[i] - '0');
  return v;
}

// Records when each status first appears, and wakes a waiter on the final one.
class TimingSink : public backend::EventSink {
 public:
  // Called with each state record, outside the sink's lock.
  std::function<void(std::string_view record)> onRecord;

  void emit(std::string_view name, std::string payload) override {
    if (name != backend::kStateEvent)
      return;
    const auto now = Clock::now();
    if (onRecord)
      onRecord(payload);
    // The record is compact JSON that starts with its status.
    constexpr std::string_view kPrefix = "{\"status\":\"";
    if (!payload.starts_with(kPrefix))
      return;
    const std::string status =
        payload.substr(kPrefix.size(), payload.find('"', kPrefix.size()) - kPrefix.size());
    std::lock_guard lock(mu_);
    if (!first_.contains(status))
      first_[status] = now, order_.push_back(status);
    last_ = status;
    cv_.notify_all();
  }
  // Waits until the status is `final` or "error"; gives the status seen.
  std::string waitFor(const std::string& final) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return last_ == final || last_ == "error"; });
    return last_;
  }
  std::map<std::string, Clock::time_point> first() {
    std::lock_guard lock(mu_);
    return first_;
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> first_;
  std::vector<std::string> order_;
  std::string last_;
};

std::shared_ptr<backend::LauncherBackend> makeBackend(const std::string& endpoint,
                                                      const std::string& keyHex,
                                                      const std::string& launcherDir) {
  backend::BackendConfig config;
  config.Endpoint = endpoint;
  std::optional<std::vector<uint8_t>> bytes = hexDecode(keyHex);
  if (!bytes || bytes->size() != config.PublicKey.size())
    return nullptr;
  std::copy(bytes->begin(), bytes->end(), config.PublicKey.begin());
  // The self-update step is skipped once, as with the development flag: only the game counts.
  return backend::NewLauncherBackend(
      launcherDir, launcherDir + "/SornMMO", backend::SkipSelfUpdateOnce::Yes,
      [config]() -> Result<backend::BackendConfig> { return config; });
}

// Starts an install and cancels it once half its payload bytes are in.
int cancelHalfWay(const std::string& endpoint, const std::string& keyHex,
                  const std::string& launcherDir) {
  auto backend = makeBackend(endpoint, keyHex, launcherDir);
  if (!backend)
    return failWith("bad key");
  auto sink = std::make_shared<TimingSink>();
  std::atomic<bool> cancelled{false};
  std::atomic<int64_t> atCancel{0}, total{0};
  sink->onRecord = [&](std::string_view record) {
    if (!record.starts_with("{\"status\":\"downloading\""))
      return;
    const int64_t done = stateNumber(record, "completedBytes");
    const int64_t all = stateNumber(record, "totalBytes");
    if (all > 0 && done * 2 >= all && !cancelled.exchange(true)) {
      atCancel = done, total = all;
      backend->CancelOperation();
    }
  };
  backend->Startup(sink, Context::background());
  if (Result<void> started = backend->InstallOrUpdate(); !started)
    return failWith(started.error().text());
  const std::string final = sink->waitFor("ready");
  backend->waitIdle();
  if (final != "error")
    return failWith("the install was not cancelled: it ended in " + final);
  std::printf("cancelled_at_bytes %lld\ntotal_bytes %lld\n", static_cast<long long>(atCancel),
              static_cast<long long>(total));
  return 0;
}

int runOperation(const std::string& which, const std::string& endpoint, const std::string& keyHex,
                 const std::string& launcherDir) {
  auto backend = makeBackend(endpoint, keyHex, launcherDir);
  if (!backend)
    return failWith("bad key");
  auto sink = std::make_shared<TimingSink>();
  backend->Startup(sink, Context::background());
  const auto start = Clock::now();
  Result<void> started =
      which == "install" ? backend->InstallOrUpdate() : backend->CheckForUpdates();
  if (!started)
    return failWith(started.error().text());
  const std::string final = sink->waitFor("ready");
  const auto end = Clock::now();
  backend->waitIdle();
  const backend::LauncherState state = backend->GetState();
  if (final != "ready")
    return failWith(which + " ended in " + final + ": " + state.Error);
  auto ms = [&](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - start).count();
  };
  if (which == "install") {
    Result<release::launcherManifest> installed =
        engine::readInstalledLauncherManifest(backend->root());
    if (!installed)
      return failWith(installed.error().text());
    std::printf("seconds %.3f\nfiles %zu\nbytes %lld\npeak_rss_kib %ld\ncpu_seconds %.3f\n",
                ms(end) / 1000.0, installed->Files->size(),
                static_cast<long long>(engine::launcherFilesSize(*installed->Files)), peakRssKiB(),
                cpuSeconds());
  } else {
    std::printf("ready_ms %.1f\npeak_rss_kib %ld\n", ms(end), peakRssKiB());
  }
  const auto first = sink->first();
  for (const std::string& status : sink->order())
    std::printf("phase %s %.1f\n", status.c_str(), ms(first.at(status)));
  return 0;
}

}  // namespace

int checkSteps(const std::string& endpoint, const std::string& keyHex,
               const std::string& launcherDir) {
  crypto::PublicKey key{};
  std::optional<std::vector<uint8_t>> bytes = hexDecode(keyHex);
  if (!bytes || bytes->size() != key.size())
    return failWith("bad key");
  std::copy(bytes->begin(), bytes->end(), key.begin());
  const std::string root = launcherDir + "/SornMMO";
  const ContextPtr ctx = Context::background();
  auto step = [last = Clock::now()](const char* name) mutable {
    const auto now = Clock::now();
    std::printf("%s_ms %.1f\n%s_peak_rss_kib %ld\n", name,
                std::chrono::duration<double, std::milli>(now - last).count(), name, peakRssKiB());
    last = now;
  };
  Result<release::launcherManifest> manifest = release::fetchLauncherManifest(ctx, endpoint, key);
  if (!manifest)
    return failWith(manifest.error().text());
  step("fetch");
  engine::launcherInstall install =
      engine::readTrustedLauncherInstall(root, endpoint, key, &*manifest);
  if (!install.Trusted)
    return failWith("the installation is not trusted");
  step("installed");
  Result<engine::launcherUpdatePlan> plan = engine::buildLauncherUpdatePlan(
      ctx, root, install.trustedManifest(), install.State.ManagedFiles, engine::ForceHashing::No,
      *manifest);
  if (!plan)
    return failWith(plan.error().text());
  if (engine::launcherUpdatePlanHasChanges(*plan))
    return failWith("the installation differs from the release");
  step("plan");
  return 0;
}

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "release")
    return makeRelease(a[1], std::stol(a[2]), std::stol(a[3]));
  if (a.size() == 4 && a[0] == "cancel-half")
    return cancelHalfWay(a[1], a[2], a[3]);
  if (a.size() == 4 && a[0] == "check-steps")
    return checkSteps(a[1], a[2], a[3]);
  if (a.size() == 4 && (a[0] == "install" || a[0] == "check"))
    return runOperation(a[0], a[1], a[2], a[3]);
  return failWith("usage: see the comment at the top of bench/install_bench.cpp");
}
