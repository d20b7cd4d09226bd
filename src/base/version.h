#pragma once
// The build version (YYYYMMDD-hhmmss): printed by "--version" and compared with a published
// launcher's version by the self-update flow. Configured with -DSORN_BUILD_VERSION=...

#include <string_view>

#include "sorn_build_version.h"

namespace sorn {

inline constexpr std::string_view kBuildVersion = SORN_BUILD_VERSION_TEXT;

}  // namespace sorn
