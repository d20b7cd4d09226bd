#include "release/client_paths.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "release/manifest.h"

namespace sorn::releasetool {

namespace {

char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Windows opens a device for these whatever the extension and the letter case (and for COM and
// LPT also with a superscript digit).
bool deviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ')
    stem.remove_suffix(1);
  std::string upper;
  for (char c : stem)
    upper += asciiUpper(c);
  for (std::string_view fixed : {"CON", "PRN", "AUX", "NUL"})
    if (upper == fixed)
      return true;
  if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT")))
    return false;
  std::string_view digit = std::string_view(upper).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" ||
         digit == "\u00b2" || digit == "\u00b3";
}

// Why Windows cannot create a file or folder of this name, or "" when it can.
std::string windowsNameProblem(std::string_view element) {
  for (unsigned char c : element) {
    if (c < 0x20)
      return fmt::format("it contains the control character U+{:04X}", c);
    if (std::string_view("<>:\"|?*\\").find(static_cast<char>(c)) != std::string_view::npos)
      return fmt::format("it contains \"{}\"", static_cast<char>(c));
  }
  if (element.ends_with('.'))
    return "it ends in a dot";
  if (element.ends_with(' '))
    return "it ends in a blank";
  if (deviceName(element))
    return fmt::format("\"{}\" is a device name on Windows", element.substr(0, element.find('.')));
  return "";
}

}  // namespace

Result<void> checkClientPath(std::string_view path) {
  if (release::launcherOwnedPath(path))
    return fail(fmt::format(
        "{}: this path belongs to the launcher (its executable, its updater, \".launcher\" or "
        "\"SornMMO\"), not to a game release; publish the game's own files only",
        path));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (std::string problem = windowsNameProblem(element); !problem.empty())
      return fail(
          fmt::format("{}: Windows cannot create the name \"{}\": {}", path, element, problem));
    start = end + 1;
  }
  return {};
}

}  // namespace sorn::releasetool
