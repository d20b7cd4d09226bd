#pragma once
// The lexical cleaning that cleanPath() does on either platform, for paths_posix.cpp and
// paths_win.cpp only.

#include <string>
#include <string_view>

namespace sorn::platform {

// `lead` (a Windows volume, or nothing), then the names of `rest` split where `isSeparator`
// holds, with "." and ".." resolved lexically (".." at a root stays there), joined by
// `separator`, which also leads them when `rest` starts at a root. "." when nothing is left.
std::string cleanNames(std::string_view lead, std::string_view rest, bool (*isSeparator)(char),
                       char separator);

}  // namespace sorn::platform
