// The self-update step: compares this launcher and the updater with the published ones,
// replaces a differing updater in place, and hands a differing launcher over to the updater.

#include "backend/self_update.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>

#include "backend/launcher_backend.h"
#include "base/text.h"
#include "base/version.h"
#include "launcherinstance/instance.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/file_sharing.h"
#include "platform/files.h"
#include "selfupdate/files.h"

namespace sorn::backend {

namespace {

constexpr auto kManifestTimeout = std::chrono::seconds(30);
constexpr size_t kManifestLimit = 128 * 1024;
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
constexpr size_t kChunkSize = 1024 * 1024;
constexpr auto kQuitDelay = std::chrono::milliseconds(150);
constexpr uint32_t kCreateNoWindow = 0x08000000;
// An update that could not be applied for a reason that may pass ("retry.json") waits this
// long, so that the launcher the updater started again does not hand over at once, in a loop.
constexpr auto kRetryAfter = std::chrono::minutes(30);

// "<prefix><cause text>", the cause kept reachable (a cancellation stays one).
Error withCauseText(std::string_view prefix, Error cause) {
  std::string text = std::string(prefix) + cause.text();
  return Error::withCause(std::move(text), std::move(cause));
}

// The file name a published path ends with ("Sorn-MMO.exe" or "LauncherUpdater.exe").
std::string publishedName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Reads until `buf` is full or the body ends.
Result<size_t> readChunk(net::HttpResponse& response, std::span<uint8_t> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    SORN_ASSIGN(size_t n, response.read(buf.subspan(filled)));
    if (n == 0)
      break;
    filled += n;
  }
  return filled;
}

// Writes the body to `part`; the caller deletes it on failure.
Result<void> writeBody(net::HttpResponse& response, const std::string& part, int64_t size,
                       const std::function<void(int64_t)>& progress) {
  SORN_ASSIGN(platform::File file,
              platform::File::open(part, platform::File::Mode::CreateTruncate));
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunkSize]);
  int64_t total = 0;
  for (;;) {
    SORN_ASSIGN(size_t n, readChunk(response, std::span<uint8_t>(buf.get(), kChunkSize)));
    if (n == 0)
      break;
    total += int64_t(n);
    if (total > size)
      return fail("啟動器更新檔案大小超出 manifest");
    SORN_TRY(file.writeAll(std::span<const uint8_t>(buf.get(), n)));
    if (progress)
      progress(int64_t(n));
  }
  SORN_TRY(file.sync());
  SORN_TRY(file.close());
  if (total != size)
    return fail("啟動器更新檔案大小不符");
  // A downloaded program must be startable once it is in place.
  return platform::markExecutable(part);
}

}  // namespace

Result<selfupdate::Manifest> fetchSelfUpdateManifest(const ContextPtr& ctx,
                                                     const std::string& endpoint) {
  ContextPtr limited = Context::withTimeout(ctx, kManifestTimeout);
  net::HttpClient client(net::HttpClientOptions{.timeout = kManifestTimeout});
  auto response = client.get(limited, endpoint + "/self-update/manifest.json");
  if (!response)
    return fail(withCauseText("無法取得啟動器更新資訊：", std::move(response).error()));
  if ((*response)->status() != 200)
    return fail(fmt::format("啟動器更新資訊回傳 HTTP {}", (*response)->status()));
  // Only the first value counts; what follows it, even past the limit, is never read.
  SORN_ASSIGN(net::BodyRead body, net::readBody(**response, kManifestLimit));
  return decodeSelfUpdateManifest(body.bytes);
}

Result<selfupdate::Manifest> decodeSelfUpdateManifest(std::string_view body) {
  SORN_ASSIGN(json::FirstValue first, json::parseFirst(body));
  selfupdate::Manifest manifest;
  SORN_TRY(selfupdate::decodeJSON(first.doc.root(), manifest));
  return manifest;
}

Result<void> downloadSelfUpdateFile(const ContextPtr& ctx, const std::string& endpoint,
                                    const std::string& path, int64_t size,
                                    const std::string& sha256, const std::string& destination,
                                    const std::function<void(int64_t)>& progress) {
  net::HttpClient client(net::HttpClientOptions{.timeout = kDownloadTimeout});
  SORN_ASSIGN(std::unique_ptr<net::HttpResponse> response,
              client.get(ctx, endpoint + "/" + path + "?sha256=" + net::queryEscape(sha256)));
  if (response->status() != 200)
    return fail(
        fmt::format("下載 {} 回傳 HTTP {}", platform::baseName(destination), response->status()));
  SORN_TRY(platform::makeDirs(platform::dirName(destination)));
  const std::string part = destination + ".part";
  (void)platform::removeFile(part);
  auto written = writeBody(*response, part, size, progress);
  if (written)
    written = selfupdate::ReplaceAtomic(part, destination);
  if (!written)
    (void)platform::removeFile(part);
  return written;
}

Result<platform::Process> startUpdaterProcess(const std::string& updaterPath,
                                              const std::string& workDir,
                                              const std::string& session, int64_t parentPID) {
  return platform::spawn({
      .program = updaterPath,
      .args = {"--apply", "--session=" + session, "--parent-pid=" + std::to_string(parentPID)},
      .workDir = workDir,
      .hideWindow = true,
      .windowsCreationFlags = kCreateNoWindow,
  });
}

Result<void> confirmLauncherReady(const std::string& launcherRoot, std::string_view session,
                                  std::string_view sha256) {
  std::string markerRoot = launcherinstance::GameRoot(launcherRoot);
  if (!session.empty()) {
    selfupdate::Job job;
    if (selfupdate::ReadJSON(selfupdate::JobPath(launcherRoot), job) && job.Session == session &&
        equalFold(job.Manifest.Launcher.SHA256, sha256))
      markerRoot = launcherRoot;
  }
  return selfupdate::ConfirmReady(markerRoot, session, sha256);
}

Result<bool> resumeAppliedUpdate(const std::string& launcherRoot,
                                 const selfupdate::RuntimeContext& runtime,
                                 const ConfigSource& config) {
  const std::string root = launcherinstance::GameRoot(launcherRoot);
  const std::string launcher = selfupdate::LauncherPath(launcherRoot);
  selfupdate::AppliedUpdate applied;
  bool over = true;
  if (auto read = selfupdate::ReadJSON(selfupdate::AppliedPath(root), applied); read) {
    // The launcher started for the session confirms by itself once its page is ready.
    if (equalFold(runtime.Session, applied.Session))
      return false;
    selfupdate::ReadyMarker marker;
    const bool confirmed =
        selfupdate::ReadJSON(selfupdate::ReadyPath(root, applied.Session), marker) &&
        equalFold(marker.SHA256, applied.Manifest.Launcher.SHA256);
    if (!confirmed && selfUpdateFileMatches(launcher, applied.Manifest.Launcher)) {
      SORN_ASSIGN(const BackendConfig cfg, config());
      SORN_TRY(selfupdate::ValidateManifest(cfg.PublicKey, applied.Manifest));
      const std::string updater = selfupdate::UpdaterPath(root);
      SORN_TRY(selfupdate::VerifyFile(updater, applied.Manifest.Updater));
      if (auto started = startUpdaterProcess(updater, root, applied.Session,
                                             int64_t(platform::currentProcessId()));
          !started)
        return std::unexpected(
            withCauseText("啟動 LauncherUpdater.exe 失敗：", std::move(started).error()));
      return true;
    }
    // Confirmed, or the previous launcher is back: only the clean-up was left. Another
    // launcher in place (or none) is the next update's to settle.
    over = confirmed || selfUpdateFileMatches(launcher, selfupdate::File{
                                                            .Path = "",
                                                            .Size = applied.PreviousSize,
                                                            .SHA256 = applied.PreviousSHA256,
                                                        });
  } else if (!read.error().is(Errc::NotFound)) {
    return std::unexpected(std::move(read).error());
  } else {
    // Left-overs of an updater ended in its clean-up (which removes the candidate folder
    // last, once it is empty).
    auto markers = platform::listDir(platform::dirName(selfupdate::ReadyPath(root, "x")));
    auto candidates = platform::listDir(platform::dirName(selfupdate::CandidatePath(root, "x")));
    over = platform::exists(platform::dirName(selfupdate::PreviousPath(root))) ||
           (markers && !markers->empty()) || (candidates && candidates->empty());
  }
  // An updater at work holds the lock, and may be waiting for a marker: then it cleans up.
  if (over) {
    if (auto lock =
            platform::FileLock::acquire(selfupdate::LockPath(root), std::chrono::milliseconds(0)))
      SORN_TRY(selfupdate::RemoveAppliedUpdate(root));
  }
  return false;
}

bool selfUpdateFileMatches(const std::string& path, const selfupdate::File& file) {
  return selfupdate::VerifyFile(path, file).has_value();
}

int64_t selfUpdateFilesSize(const std::vector<selfupdate::File>& files) {
  int64_t total = 0;
  for (const auto& f : files)
    total += f.Size;
  return total;
}

Result<bool> LauncherBackend::prepareSelfUpdate(const ContextPtr& ctx) {
  if (skipSelfUpdateOnce_.exchange(false))
    return true;

  const std::string jobPath = selfupdate::JobPath(root_);
  if (auto job = platform::stat(jobPath); job) {
    SORN_TRY(resumeSelfUpdate());
    return false;
  } else if (!job.error().is(Errc::NotFound)) {
    return std::unexpected(std::move(job).error());
  }

  updateState([](LauncherState& s) {
    s.Status = "self-update-checking";
    s.Message = "正在檢查啟動器更新";
    s.Error.clear();
    s.Warning.clear();
    s.Ready = false;
    s.UpdateAvailable = false;
    s.Cancellable = false;
    s.clearCounters();
  });

  SORN_ASSIGN(const BackendConfig config, loadConfig());
  SORN_ASSIGN(selfupdate::Manifest manifest, fetchSelfUpdateManifest(ctx, config.Endpoint));
  SORN_TRY(selfupdate::ValidateManifest(config.PublicKey, manifest));

  // A newer launcher than the published one (a test or preview build) stays as it is.
  if (selfupdate::ValidVersion(kBuildVersion) && manifest.Version < kBuildVersion)
    return true;

  const std::string failedPath = selfupdate::FailedPath(root_);
  if (selfupdate::FailedUpdate failed; selfupdate::ReadJSON(failedPath, failed)) {
    if (equalFold(failed.SHA256, manifest.Launcher.SHA256)) {
      updateState([](LauncherState& s) {
        s.Warning = "此啟動器版本先前啟動失敗，已保留目前可用版本；發布新版本後會自動重試。";
      });
      return true;
    }
    (void)platform::removeFile(failedPath);
  }
  const std::string retryPath = selfupdate::RetryPath(root_);
  if (selfupdate::FailedUpdate retry; selfupdate::ReadJSON(retryPath, retry)) {
    // A clock set back counts as time passed, so a record can never hold an update back long.
    const auto age = std::chrono::system_clock::now() - retry.FailedAt;
    if (equalFold(retry.SHA256, manifest.Launcher.SHA256) && age >= std::chrono::seconds(-60) &&
        age < kRetryAfter)
      return true;
    (void)platform::removeFile(retryPath);
  }

  const bool launcherMatches =
      selfUpdateFileMatches(selfupdate::LauncherPath(launcherRoot_), manifest.Launcher);
  const std::string updaterPath = selfupdate::UpdaterPath(root_);
  if (launcherMatches && selfUpdateFileMatches(updaterPath, manifest.Updater)) {
    selfUpdateVerified_ = true;
    return true;
  }

  // The updater always comes along: the job must be applied by the published one.
  std::vector<selfupdate::File> downloads = {manifest.Updater};
  if (!launcherMatches)
    downloads.push_back(manifest.Launcher);
  updateState([&](LauncherState& s) {
    s.Status = "self-update-downloading";
    s.Message = "正在下載啟動器更新";
    s.TotalFiles = int64_t(downloads.size());
    s.TotalBytes = selfUpdateFilesSize(downloads);
    s.CurrentFile = 0;
    s.CompletedBytes = 0;
  });
  for (const selfupdate::File& file : downloads) {
    const std::string candidate = selfupdate::CandidatePath(root_, publishedName(file.Path));
    SORN_TRY(downloadSelfUpdateFile(
        ctx, config.Endpoint, file.Path, file.Size, file.SHA256, candidate,
        [this](int64_t n) { updateState([n](LauncherState& s) { s.CompletedBytes += n; }); }));
    SORN_TRY(selfupdate::VerifyFile(candidate, file));
    updateState([](LauncherState& s) { s.CurrentFile += 1; });
  }

  const std::string candidateUpdater =
      selfupdate::CandidatePath(root_, selfupdate::kUpdaterFileName);
  SORN_TRY(selfupdate::VerifyFile(candidateUpdater, manifest.Updater));
  if (auto replaced = selfupdate::ReplaceAtomic(candidateUpdater, updaterPath); !replaced)
    return std::unexpected(
        withCauseText("更新 LauncherUpdater.exe 失敗：", std::move(replaced).error()));
  SORN_TRY(selfupdate::VerifyFile(updaterPath, manifest.Updater));

  if (!launcherMatches) {
    SORN_ASSIGN(std::string session, selfupdate::NewSession());
    const selfupdate::Job job{
        .Schema = selfupdate::kJobSchema,
        .Session = std::move(session),
        .ParentPID = int64_t(platform::currentProcessId()),
        .CandidatePID = 0,
        .Phase = std::string(selfupdate::kPhaseStaged),
        .CreatedAt = std::chrono::system_clock::now(),
        .Manifest = manifest,
    };
    SORN_TRY(selfupdate::WriteJSON(jobPath, job));
    SORN_TRY(launchSelfUpdater(job));
    return false;
  }

  (void)platform::removeTree(platform::dirName(candidateUpdater));
  selfUpdateVerified_ = true;
  return true;
}

Result<void> LauncherBackend::resumeSelfUpdate() {
  SORN_ASSIGN(const BackendConfig config, loadConfig());
  const std::string jobPath = selfupdate::JobPath(root_);
  selfupdate::Job job;
  SORN_TRY(selfupdate::ReadJSON(jobPath, job));
  SORN_TRY(selfupdate::ValidateJob(config.PublicKey, job));
  // This launcher is the one that quits now; any candidate it names is not running it.
  job.ParentPID = int64_t(platform::currentProcessId());
  job.CandidatePID = 0;
  SORN_TRY(selfupdate::WriteJSON(jobPath, job));
  return launchSelfUpdater(job);
}

Result<void> LauncherBackend::launchSelfUpdater(const selfupdate::Job& job) {
  updateState([](LauncherState& s) {
    s.Status = "self-update-restarting";
    s.Message = "正在重新啟動新版啟動器";
    s.Cancellable = false;
    s.clearCounters();
  });
  const std::string updaterPath = selfupdate::UpdaterPath(root_);
  SORN_TRY(selfupdate::VerifyFile(updaterPath, job.Manifest.Updater));
  if (auto started = startUpdaterProcess(updaterPath, root_, job.Session, job.ParentPID); !started)
    return std::unexpected(
        withCauseText("啟動 LauncherUpdater.exe 失敗：", std::move(started).error()));

  std::shared_ptr<EventSink> events;
  {
    std::shared_lock lock(stateMu_);
    events = events_;
  }
  if (events) {
    std::lock_guard lock(quitMu_);
    // Replacing an earlier task waits for it; it has asked to quit already.
    quitTask_ = std::jthread([events] {
      std::this_thread::sleep_for(kQuitDelay);
      events->quit();
    });
  }
  return {};
}

}  // namespace sorn::backend
