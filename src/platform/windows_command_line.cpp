// The Windows command-line quoting rule, kept portable so that it is tested everywhere.

#include "platform/process.h"

namespace sorn::platform {

std::string quoteWindowsArgument(std::string_view arg) {
  if (arg.empty())
    return "\"\"";
  const bool blank = arg.find_first_of(" \t") != std::string_view::npos;
  if (!blank && arg.find_first_of("\"\\") == std::string_view::npos)
    return std::string(arg);

  std::string out;
  out.reserve(arg.size() + 8);
  if (blank)
    out += '"';
  // Backslashes only escape when a double quote follows them, so only a run that ends at a
  // quote (or at the closing quote added here) is doubled.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"')
        out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (blank) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0)
      line += ' ';
    line += quoteWindowsArgument(args[i]);
  }
  return line;
}

}  // namespace sorn::platform
