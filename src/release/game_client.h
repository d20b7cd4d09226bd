#pragma once
// What the launcher fixes about the game client. It lives with the release rules, the lowest
// layer that needs it; the launch and settings code above use it too.

#include <string_view>

namespace sorn::game {

inline constexpr std::string_view kExecutable = "game";
inline constexpr std::string_view kLaunchArgument = "sorn-launch-2026";  // 16 characters
inline constexpr std::string_view kSettingsFile = "kelv.ini";
// Process names that count as a running client.
inline constexpr std::string_view kProcessNames[] = {"game", "Kelv-x64.exe"};

}  // namespace sorn::game
