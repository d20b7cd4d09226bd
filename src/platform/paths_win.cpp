// Lexical path handling with Windows rules: "\" and "/" both separate, a volume ("C:" or
// "\\server\share") leads, and results use "\".

#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/paths_lexical.h"
#include "platform/win32.h"

namespace sorn::platform {

namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// The length of the volume at the start of `path`: "C:" or "\\server\share".
size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return 2;
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    size_t server = 2;
    while (server < path.size() && !isSeparator(path[server]))
      ++server;
    if (server + 1 >= path.size())
      return 0;
    size_t share = server + 1;
    while (share < path.size() && !isSeparator(path[share]))
      ++share;
    return share;
  }
  return 0;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  const size_t volumeEnd = volumeLength(path);
  std::string volume(path.substr(0, volumeEnd));
  for (char& c : volume)
    if (c == '/')
      c = '\\';
  return cleanNames(volume, path.substr(volumeEnd), isSeparator, '\\');
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty())
    return {};
  if (a.empty())
    return cleanPath(b);
  if (b.empty())
    return cleanPath(a);
  std::string joined(a);
  joined += '\\';
  joined += b;
  return cleanPath(joined);
}

std::string nativeJoin(std::string_view base, std::string_view slashPath) {
  // cleanPath turns every "/" into the native "\".
  return joinPath(base, slashPath);
}

std::string dirName(std::string_view path) {
  const size_t volumeEnd = volumeLength(path);
  size_t sep = path.size();
  while (sep > volumeEnd && !isSeparator(path[sep - 1]))
    --sep;
  // Only the volume (and maybe its root) is left: that is the folder.
  return cleanPath(path.substr(0, sep));
}

std::string baseName(std::string_view path) {
  if (path.empty())
    return ".";
  path.remove_prefix(volumeLength(path));
  while (!path.empty() && isSeparator(path.back()))
    path.remove_suffix(1);
  if (path.empty())
    return "\\";
  size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1]))
    --start;
  return std::string(path.substr(start));
}

Result<std::string> absolutePath(std::string_view path) {
  SORN_ASSIGN(std::wstring wide, win32::widen(path.empty() ? "." : path));
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(wide.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n == 0)
      return fail(win32::systemError("GetFullPathName", path));
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  return cleanPath(win32::narrow(full));
}

}  // namespace sorn::platform
