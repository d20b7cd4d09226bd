// Lexical path handling with "/" as the only separator.

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/paths_lexical.h"

namespace sorn::platform {

std::string cleanPath(std::string_view path) {
  return cleanNames(
      "", path, [](char c) { return c == '/'; }, '/');
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty())
    return {};
  if (a.empty())
    return cleanPath(b);
  if (b.empty())
    return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string nativeJoin(std::string_view base, std::string_view slashPath) {
  // "/" is already the native separator here.
  return joinPath(base, slashPath);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty())
    return ".";
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  if (path.empty())
    return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  return std::string(path);
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/')
    return cleanPath(path);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE)
      return fail(Error::fromErrno(errno, "getwd"));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, path);
}

}  // namespace sorn::platform
