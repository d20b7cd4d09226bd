#pragma once
// The launcher backend: the state record and its event, the operation runner, the game
// release check, and install and repair. One per process, shared by every thread.
//
// Threads: every public member may be called from any thread. Operations run one at a time
// on a thread of their own and report only through the state. The product keeps the backend
// for the whole process and never waits for a running operation at exit; destroying the
// backend (tests) waits for the running operation to end and stops the old-layout clean-up's
// background task at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/backend_config.h"
#include "backend/event_sink.h"
#include "backend/launcher_state.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/progress.h"
#include "game/settings.h"
#include "notices/notices.h"
#include "platform/file_sharing.h"
#include "release/manifest.h"
#include "selfupdate/records.h"

namespace sorn::backend {

// The install operation's mode.
enum class launcherUpdateMode : uint8_t {
  Install = 0,  // install or update; trusted files are accepted by size
  Repair = 1,   // requires an installed client; every file is hashed
};

// Who asks for the game release check: the launch may take the fast path.
enum class ReleaseCheckFor { UpdateCheck, Launch };

// Skip the first self-update check after start (the development flag).
enum class SkipSelfUpdateOnce { No, Yes };

// The outcome of a release check that did not fail; the state is already set.
struct GameReleaseCheck {
  bool ready = false;  // only for the "ready" outcome
  release::launcherManifest manifest;
};

class LauncherBackend final : public engine::ProgressSink {
 public:
  // `launcherRoot` is the launcher folder, `root` the game folder inside it; `runtime` the
  // self-update words of this process's command line (empty unless the updater started it).
  LauncherBackend(std::string launcherRoot, std::string root, SkipSelfUpdateOnce skip,
                  ConfigSource config, selfupdate::RuntimeContext runtime = {});
  ~LauncherBackend() override;
  LauncherBackend(const LauncherBackend&) = delete;
  LauncherBackend& operator=(const LauncherBackend&) = delete;

  // Stores the shell's event sink and the application's context. From then on every state
  // change is emitted, and operations run under a child of `appContext`. Called once.
  void Startup(std::shared_ptr<EventSink> events, ContextPtr appContext);

  LauncherState GetState() const;

  // Entry points. Each starts an operation and gives only the runner's refusal
  // ("已有啟動器作業正在執行"); the outcome arrives through the state.
  Result<void> CheckForUpdates();
  Result<void> InstallOrUpdate();
  Result<void> RepairClient();
  Result<void> LaunchGame();
  // Cancels the running operation, if any; never waits and changes no state itself.
  void CancelOperation();

  // The release endpoint, or "" when the configuration cannot be loaded.
  std::string currentEndpoint() const;

  // Notices. GetNotices fetches on the caller's thread (at most 5 s) and always gives a
  // result, which is also published as "launcher:notices" while it is the newest fetch.
  notices::LauncherNoticeResult GetNotices();
  // Takes a new generation and fetches on a thread of its own; returns at once.
  void startNoticeRefresh();
  // Under noticeMu_: the counter plus one (the first generation is 1).
  uint64_t nextNoticeGeneration();
  // Fetches under the application context with a 5 s limit and publishes the result only when
  // `generation` is still the newest and start-up has stored the application context and a
  // sink; the emission happens outside every lock. Gives the result in every case.
  notices::LauncherNoticeResult fetchAndPublishNotices(uint64_t generation);
  // The shell's application context, or the background context before start-up.
  ContextPtr appContext() const;

  // The game folder's kelv.ini. GetSettings gives the defaults when the file does not exist.
  // SaveSettings rewrites the known lines of an existing file and replaces it whole; without
  // the file it fails with "請先安裝遊戲，再儲存設定" and creates nothing. Both hold
  // settingsFileMu_.
  Result<game::LauncherSettings> GetSettings();
  Result<void> SaveSettings(const game::LauncherSettings& settings);

  // Progress of the long phases; each call is one state change and one event.
  void beginProgress(std::string_view status, std::string_view message, int64_t files,
                     int64_t bytes, engine::Cancellable cancellable) override;
  void fileComplete(int64_t bytes) override;
  // A phase that starts part-way: `doneFiles` files and `doneBytes` bytes are complete from
  // the start (work an earlier attempt kept), so only what moves after counts as transferred.
  void beginProgressFrom(std::string_view status, std::string_view message, int64_t files,
                         int64_t bytes, int64_t doneFiles, int64_t doneBytes,
                         engine::Cancellable cancellable);

  // The runner: refuses at once when an operation runs, otherwise starts `run` on a new
  // thread with a cancellable context and returns.
  Result<void> startOperation(std::function<void(const ContextPtr&)> run);

  // Operation bodies, also called directly by the validation modes.
  void checkForUpdates(const ContextPtr& ctx);
  void install(const ContextPtr& ctx, launcherUpdateMode mode);
  // The file phase of install and repair into `root`, from `config`'s endpoint, trusting the
  // installed records under its key; `manifest` must be verified and validated. The staging
  // folder is gone on every way out; what the download received stays in the keep of kept
  // downloads for the next attempt until a commit succeeds. Cancellation errors stay
  // recognisable.
  Result<void> installFiles(const ContextPtr& ctx, const std::string& root,
                            const BackendConfig& config, launcherUpdateMode mode,
                            const release::launcherManifest& manifest);
  // On error the caller reports it (failGameCheck); every other outcome has set the state.
  Result<GameReleaseCheck> checkGameRelease(const ContextPtr& ctx, ReleaseCheckFor purpose);
  // The launch: the checks again, the game server endpoint, the Visual C++ runtime, then the
  // client started and watched for a second (launch.cpp).
  void checkAndLaunchGame(const ContextPtr& ctx);
  // Replaces the launch's Visual C++ runtime check (platform::vcRuntimeInstalled); tests only,
  // before any operation starts.
  void setVCRuntimeCheck(std::function<bool()> check);
  // A client process ("game" or "Kelv-x64.exe") runs from the game folder.
  bool gameRunning() const;

  // Tests: waits until no operation runs (also one started while waiting).
  void waitIdle();

  // This launcher's and the updater's files were found to be the published ones.
  bool selfUpdateVerified() const { return selfUpdateVerified_.load(); }
  // For the validation run and tests, which have no self-update release to compare with.
  void setSelfUpdateVerified() { selfUpdateVerified_ = true; }
  // The next update check skips its self-update step (the development flag, once).
  bool skipsNextSelfUpdateCheck() const { return skipSelfUpdateOnce_.load(); }
  // The self-update session and launcher digest this process was started with.
  const selfupdate::RuntimeContext& selfUpdateRuntime() const { return runtime_; }

  // Once selfUpdateVerified() holds and the game folder holds an installation, deletes the old
  // layout's updater and metadata folder in the launcher folder. While an old self-update job,
  // an old journal or an old updater process is still at work, a background task checks again
  // once a second for up to a minute. Problems become the state's warning; nothing else of the
  // old layout is deleted. Run on the way out of every release check and install.
  void cleanupOldLauncherLayout();

  const std::string& launcherRoot() const { return launcherRoot_; }
  const std::string& root() const { return root_; }

 private:
  // Applies `setter` under the state lock, then emits the whole record (after unlocking)
  // when start-up has stored a sink.
  void updateState(const std::function<void(LauncherState&)>& setter);
  void fail(const Error& err);
  void failGameCheck(const Error& err, const ContextPtr& ctx);
  void failSelfUpdate(const Error& err);
  void failConnectEndpoint(const Error& err);
  void markGameReady(const release::launcherManifest& manifest);
  // "ready" with `message` at the end of a launch that left the game startable.
  void readyAfterLaunch(std::string_view message);
  Result<BackendConfig> loadConfig() const;
  // How the update check and the launch begin: a notice refresh, then the self-update step.
  // False when the flow must stop: a failure was reported, or the updater has taken over.
  bool refreshNoticesAndSelfUpdate(const ContextPtr& ctx);
  void publishInstallOutcome(const ContextPtr& ctx, launcherUpdateMode mode);

  // The self-update step of every check and launch (self_update.cpp). True: go on to the
  // game; false: the updater has taken over and the application has been asked to quit.
  Result<bool> prepareSelfUpdate(const ContextPtr& ctx);
  // A job from an earlier run: taken over as its parent and handed to the updater again.
  Result<void> resumeSelfUpdate();
  Result<void> launchSelfUpdater(const selfupdate::Job& job);

  // Held by the release check and the install for their whole run, so that two launchers of
  // one launcher folder (two users', each with a first launch and a window of their own) never
  // work in its game folder at once. The lock is the launcher folder's own, which always exists,
  // so that a check creates nothing for it (the game folder appears only with a game). While
  // another launcher holds it: "另一個啟動器正在使用這個遊戲資料夾，請稍後再試".
  Result<platform::FileLock> lockGameFolder();

  // The old layout (game_layout.cpp). Moves a verified client kept beside the launcher into
  // the game folder when the game folder holds no installation yet; the first step of every
  // release check and install.
  Result<void> reuseExistingGameFiles();
  enum class OldLayoutCleanup { Done, Waiting };
  OldLayoutCleanup cleanupOldLauncherLayoutNow();
  // An old self-update job, an old journal or an old updater process.
  bool oldLayoutBusy() const;
  bool layoutFoldersSame() const;
  void startOldLayoutCleanupTask();
  void runOldLayoutCleanupTask(const std::stop_token& stop);
  void stopOldLayoutCleanupTask();

  const std::string launcherRoot_;
  const std::string root_;
  const ConfigSource config_;
  const selfupdate::RuntimeContext runtime_;

  std::atomic<bool> selfUpdateVerified_{false};
  std::atomic<bool> skipSelfUpdateOnce_;

  mutable std::shared_mutex stateMu_;  // guards state_, events_, appContext_
  // Held from a change to its event, so events leave in the order the changes were made.
  std::mutex emitMu_;
  LauncherState state_;
  std::shared_ptr<EventSink> events_;
  ContextPtr appContext_;

  // Held from a successful start until the operation's thread ends; only ever tried. An
  // atomic flag rather than a mutex since another thread releases it.
  std::atomic<bool> operationMu_{false};
  std::mutex cancelMu_;  // guards cancel_
  std::function<void()> cancel_;

  std::mutex threadMu_;  // guards operationThread_
  std::thread operationThread_;

  std::function<bool()> vcRuntimeInstalled_;

  std::mutex noticeMu_;  // guards noticeGeneration_
  uint64_t noticeGeneration_ = 0;

  std::mutex quitMu_;      // guards quitTask_
  std::jthread quitTask_;  // asks the shell to quit after the hand-over to the updater

  // Notice refreshes still running or not yet joined; the destructor joins them all.
  struct NoticeRefresh {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void joinNoticeRefreshes();
  std::mutex noticeRefreshesMu_;  // guards noticeRefreshes_
  std::vector<NoticeRefresh> noticeRefreshes_;

  // The settings lock: held by everything that reads, replaces or moves the game folder's
  // kelv.ini, so that none sees another half done. GetSettings and SaveSettings take it (two
  // saves would share one temporary file); the old-layout move holds it while it moves files
  // into the game folder, kelv.ini among them. No other backend lock is taken while it is held.
  std::mutex settingsFileMu_;

  // One old-layout clean-up at a time, the operation's or the background task's. Taken before
  // the state lock, never after it.
  std::mutex oldLayoutCleanupMu_;
  std::mutex cleanupTaskMu_;  // guards the three flags below and the replacement of cleanupTask_
  std::condition_variable_any cleanupTaskWake_;
  bool cleanupTaskRunning_ = false;
  bool cleanupTaskRestart_ = false;  // a later clean-up asked the running task to count again
  bool cleanupTaskStopped_ = false;  // the backend is going; no task starts any more
  std::jthread cleanupTask_;
};

// A backend over any launcher folder and game folder (the validation runs' installations,
// tests): the initial record, no sink yet, and the embedded build configuration unless another
// source is given. The windowed run's is NewLauncherBackendForLauncher's.
std::shared_ptr<LauncherBackend> NewLauncherBackend(
    std::string launcherRoot, std::string root, SkipSelfUpdateOnce skip,
    ConfigSource config = loadEmbeddedBackendConfig);
// The backend of the windowed run, the one NewApp makes: for the launcher folder
// `launcherRoot` with the game folder "SornMMO" inside it, a launcher the updater started with
// `session` and `sha256` (both empty otherwise), and the development flag `devUI`. Only that
// flag skips the first self-update check; a self-update session never does. The update-engine
// validation checks this very function.
std::shared_ptr<LauncherBackend> NewLauncherBackendForLauncher(
    const std::string& launcherRoot, const std::string& session, const std::string& sha256,
    bool devUI, ConfigSource config = loadEmbeddedBackendConfig);

// The game folder holds an entry "game" that is not a folder.
bool clientInstalled(const std::string& root);
// The manifest's executable entry (first by case-insensitive path) has its size on disk.
bool launcherExecutableHasSize(const std::string& root, const release::launcherManifest& manifest);

}  // namespace sorn::backend
