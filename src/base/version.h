#pragma once
// The build version (YYYYMMDD-hhmmss): printed by "--version" and compared with a published
// launcher's version by the self-update flow.

#include <string_view>

namespace sorn {

inline constexpr std::string_view kBuildVersion = "20260925-022940";

}  // namespace sorn
