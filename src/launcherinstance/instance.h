#pragma once
// Where this copy of the launcher lives and which single-instance key it uses. Pure functions
// of the executable's path and the given texts; safe from any thread.

#include <string>
#include <string_view>

#include "base/error.h"

namespace sorn::launcherinstance {

// The game folder's name inside the launcher folder.
inline constexpr std::string_view kGameFolderName = "SornMMO";
inline constexpr std::string_view kInstancePrefix = "sorn-mmo-app-v2-";

// The absolute folder of the running executable, as it was started (links not resolved).
Result<std::string> ClientRoot();

// The game folder: `launcherRoot` joined with "SornMMO", cleaned. Never the launcher folder.
std::string GameRoot(std::string_view launcherRoot);

// "sorn-mmo-app-v2-" and 32 lower-case hex digits: the first 16 bytes of SHA-256 over the
// folder made clean, absolute (the cleaned text when that fails) and lower-case. Depends on
// the text only, so it is stable across runs and machines.
std::string InstanceID(std::string_view folder);

}  // namespace sorn::launcherinstance
