// Lexical path handling shared by both platforms' path rules.

#include "platform/paths_lexical.h"

#include <vector>

namespace sorn::platform {

std::string cleanNames(std::string_view lead, std::string_view rest, bool (*isSeparator)(char),
                       char separator) {
  const bool rooted = !rest.empty() && isSeparator(rest.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t end = i;
    while (end < rest.size() && !isSeparator(rest[end]))
      ++end;
    std::string_view part = rest.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      // ".." at the root stays at the root.
      continue;
    }
    parts.push_back(part);
  }
  std::string out(lead);
  if (rooted)
    out += separator;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0)
      out += separator;
    out += parts[k];
  }
  // Returned rather than assigned: GCC 12 warns (-Wrestrict) wrongly on out = ".".
  if (out.empty())
    return ".";
  return out;
}

}  // namespace sorn::platform
