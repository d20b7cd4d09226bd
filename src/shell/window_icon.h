#pragma once
// The launcher's icon, embedded in the executable at build time.

#include <span>

namespace sorn::shell {

// The icon as PNG files, one per size, smallest first (generated at build time from the
// icon's SVG).
std::span<const std::span<const unsigned char>> embeddedWindowIcon();

}  // namespace sorn::shell
