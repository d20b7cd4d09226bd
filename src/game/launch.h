#pragma once
// Starting the game client: its command line, the start itself, and the one-second watch after
// which a client that is still running counts as started.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "game/connect_endpoint.h"
#include "platform/process.h"
#include "release/manifest.h"

namespace sorn::game {

// A client that ends within this time after its start has failed to start.
inline constexpr std::chrono::seconds kGameStartWatch{1};

// The manifest's arguments unchanged and in order, then "sorn-connect-host=<host>",
// "sorn-connect-port=<port>" and "sorn-connect-tls=1|0". A new list; the input is untouched.
std::vector<std::string> launcherGameLaunchArgs(const std::vector<std::string>& manifestArgs,
                                                std::string_view host, uint16_t port, bool tls);

// Starts `executable` (also its first argument) in `workDir` with `args` after it, the
// launcher's environment, and no standard handles of the launcher's.
Result<platform::Process> startGameProcess(const std::string& executable,
                                           const std::string& workDir,
                                           const std::vector<std::string>& args);

// The text of an unsuccessful end: "exit status N" (from 65536 up "exit status 0x" and
// lower-case hexadecimal), or "signal: <description>" for an end by a signal; nullopt for
// exit code 0.
std::optional<std::string> exitStatusText(const platform::ExitStatus& status);
// Waits for the process to end; an error with exitStatusText, or the wait's own error.
Result<void> waitProcess(platform::Process& process);

// Waits on a thread of its own for `process` to end, for at most kGameStartWatch: success when
// the process is still running then (the waiting thread stays behind until it ends and its
// result is dropped), "遊戲在啟動期間結束：<error>" or "遊戲在啟動完成前已結束" (exit code 0)
// when it ended first. Not cancellable.
Result<void> watchGameStart(platform::Process process);

// The launch after the checks: the endpoint checked again, the installed manifest read,
// verified with `key` and validated, and compared with `current` (the release just checked);
// the executable looked up in `root`; the client started there and watched. Errors carry the
// player's texts.
Result<void> launchGame(const std::string& root, const crypto::PublicKey& key,
                        const launcherConnectEndpoint& endpoint,
                        const release::launcherManifest& current);

}  // namespace sorn::game
