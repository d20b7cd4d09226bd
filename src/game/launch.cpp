#include "game/launch.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/metadata.h"
#include "platform/files.h"
#include "release/signature.h"

namespace sorn::game {
namespace {

// The player's text with the cause's text after a full-width colon; the cause stays reachable.
Error wrapForPlayer(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += "：";
  text += cause.text();
  return Error::withCause(std::move(text), std::move(cause));
}

// The one-slot queue between the waiting thread and the watch: written once, never blocks.
struct ExitSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> result;
};

}  // namespace

std::vector<std::string> launcherGameLaunchArgs(const std::vector<std::string>& manifestArgs,
                                                std::string_view host, uint16_t port, bool tls) {
  std::vector<std::string> args;
  args.reserve(manifestArgs.size() + 3);
  args.insert(args.end(), manifestArgs.begin(), manifestArgs.end());
  args.push_back(fmt::format("sorn-connect-host={}", host));
  args.push_back(fmt::format("sorn-connect-port={}", port));
  args.push_back(tls ? "sorn-connect-tls=1" : "sorn-connect-tls=0");
  return args;
}

Result<platform::Process> startGameProcess(const std::string& executable,
                                           const std::string& workDir,
                                           const std::vector<std::string>& args) {
  // The client opens its own window: nothing hidden.
  return platform::spawn(
      {.program = executable, .args = args, .workDir = workDir, .hideWindow = false});
}

std::optional<std::string> exitStatusText(const platform::ExitStatus& status) {
  if (status.signal != 0)
    return "signal: " + platform::signalDescription(status.signal);
  if (status.code == 0)
    return std::nullopt;
  // Windows reports failures as large status values, readable only in hexadecimal.
  if (status.code >= 65536)
    return fmt::format("exit status 0x{:x}", status.code);
  return fmt::format("exit status {}", status.code);
}

Result<void> waitProcess(platform::Process& process) {
  SORN_ASSIGN(const platform::ExitStatus status, process.waitStatus());
  if (auto text = exitStatusText(status))
    return fail(*text);
  return {};
}

Result<void> watchGameStart(platform::Process process) {
  auto slot = std::make_shared<ExitSlot>();
  try {
    // Outlives the launch when the client keeps running; it shares only the slot.
    std::thread([slot, process]() mutable {
      Result<void> ended = waitProcess(process);
      {
        std::lock_guard lock(slot->mu);
        slot->result = std::move(ended);
      }
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error(std::string("啟動遊戲失敗：") + e.what()));
  }

  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, kGameStartWatch, [&] { return slot->result.has_value(); }))
    return {};
  if (!*slot->result)
    return fail(wrapForPlayer("遊戲在啟動期間結束", slot->result->error()));
  return fail("遊戲在啟動完成前已結束");
}

Result<void> launchGame(const std::string& root, const crypto::PublicKey& key,
                        const launcherConnectEndpoint& endpoint,
                        const release::launcherManifest& current) {
  auto checked = validateLauncherConnectEndpoint(endpoint.Host, endpoint.Port, endpoint.TLS);
  if (!checked)
    return fail(wrapForPlayer("驗證遊戲伺服器位址失敗", std::move(checked).error()));

  auto installed = engine::readInstalledLauncherManifest(root);
  if (!installed)
    return fail(wrapForPlayer("讀取已安裝的遊戲 manifest 失敗", std::move(installed).error()));
  if (auto verified = release::verifyLauncherContentSignature(key, *installed); !verified)
    return fail(wrapForPlayer("驗證已安裝的遊戲 manifest 簽章失敗", std::move(verified).error()));
  if (auto valid = release::validateLauncherManifest(*installed); !valid)
    return fail(wrapForPlayer("驗證已安裝的遊戲 manifest 失敗", std::move(valid).error()));
  // The files on disk may have changed since the release check that this launch follows.
  if (installed->Signature.Value != current.Signature.Value)
    return fail("本機遊戲版本與剛完成的更新檢查不一致");

  const std::string executable = platform::nativeJoin(root, installed->Executable);
  auto info = platform::stat(executable, platform::Follow::Links);
  if (!info)
    return fail(wrapForPlayer("尚未安裝遊戲", std::move(info).error()));
  if (info->kind != platform::FileKind::File)
    return fail(wrapForPlayer("尚未安裝遊戲", Error("不是一般檔案")));

  const auto args =
      launcherGameLaunchArgs(installed->LaunchArgs.value_or(std::vector<std::string>{}),
                             checked->Host, checked->Port, checked->TLS);
  auto process = startGameProcess(executable, root, args);
  if (!process)
    return fail(wrapForPlayer("啟動遊戲失敗", std::move(process).error()));
  return watchGameStart(*process);
}

}  // namespace sorn::game
