#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "validation/production_start.h"

namespace sorn::validation {

Result<ExtensionlessGameFixture> extensionlessGameFixture() {
  const char* value = std::getenv("SystemRoot");
  std::string_view root = value != nullptr ? value : "";
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  root.remove_prefix(std::min(root.find_first_not_of(kBlanks), root.size()));
  root.remove_suffix(root.size() - (root.find_last_not_of(kBlanks) + 1));
  if (root.empty())
    return fail("SystemRoot is not set");
  return ExtensionlessGameFixture{.program = std::string(root) + "\\System32\\cmd.exe",
                                  .args = {"/d", "/c", "exit", "0"}};
}

Result<void> allowExtensionlessGameToRun(const std::string&) {
  return {};
}

}  // namespace sorn::validation
