// Windows path identity, kept portable so its rules are tested on every platform.

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace sorn::platform {

namespace {

bool isDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A path split into its volume ("C:", "\\server\share" or empty) and the rest.
struct WindowsPath {
  std::string volume;
  bool unc = false;
  std::string rest;
  bool rooted() const { return !rest.empty() && rest.front() == '\\'; }
};

WindowsPath splitVolume(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '/')
      c = '\\';
  WindowsPath p;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    size_t server = s.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : s.find('\\', server + 1);
    size_t end = share == std::string::npos ? s.size() : share;
    p.volume = s.substr(0, end);
    p.unc = true;
    p.rest = s.substr(end);
  } else if (s.size() >= 2 && isDriveLetter(s[0]) && s[1] == ':') {
    p.volume = s.substr(0, 2);
    p.rest = s.substr(2);
  } else {
    p.rest = std::move(s);
  }
  return p;
}

// Resolves "." and ".." (never above the root) and folds separators, as GetFullPathNameW
// does, including its trimming: a segment's single trailing period goes, and the last
// segment loses all trailing periods and blanks.
std::string normaliseRooted(std::string_view rest) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t end = rest.find('\\', i);
    if (end == std::string_view::npos)
      end = rest.size();
    std::string part(rest.substr(i, end - i));
    i = end + 1;
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
      continue;
    }
    if (part.size() >= 2 && part.back() == '.' && part[part.size() - 2] != '.')
      part.pop_back();
    parts.push_back(std::move(part));
  }
  if (!parts.empty()) {
    std::string& last = parts.back();
    while (!last.empty() && (last.back() == '.' || last.back() == ' '))
      last.pop_back();
    if (last.empty())
      parts.pop_back();
  }
  std::string out;
  for (const std::string& part : parts)
    out += "\\" + part;
  return out.empty() ? "\\" : out;
}

std::optional<std::string> windowsAbsolute(std::string_view text, std::string_view cwdText) {
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  WindowsPath p = splitVolume(text);
  if (p.unc || (!p.volume.empty() && p.rooted()))
    return p.volume + normaliseRooted(p.rest);

  WindowsPath cwd = splitVolume(cwdText);
  if (cwd.volume.empty() || (!cwd.unc && !cwd.rooted()))
    return std::nullopt;  // nothing to resolve against
  if (p.volume.empty()) {
    if (p.rooted())
      return cwd.volume + normaliseRooted(p.rest);
    return cwd.volume + normaliseRooted(cwd.rest + "\\" + p.rest);
  }
  // "D:name" is relative to the current folder of drive D:; only the current drive's
  // folder is known here, other drives resolve against their root.
  if (!cwd.unc && std::toupper(static_cast<unsigned char>(cwd.volume[0])) ==
                      std::toupper(static_cast<unsigned char>(p.volume[0])))
    return p.volume + normaliseRooted(cwd.rest + "\\" + p.rest);
  return p.volume + normaliseRooted("\\" + p.rest);
}

}  // namespace

std::string windowsRelativePath(std::string_view relative) {
  std::string rooted = "\\";
  for (char c : relative)
    rooted += c == '/' ? '\\' : c;
  std::string full = normaliseRooted(rooted);
  full.erase(0, 1);
  for (char& c : full)
    if (c == '\\')
      c = '/';
  return full;
}

bool sameWindowsPath(const std::string& a, const std::string& b, const std::string& cwd) {
  std::optional<std::string> fullA = windowsAbsolute(a, cwd);
  std::optional<std::string> fullB = windowsAbsolute(b, cwd);
  if (!fullA || !fullB)
    return false;
  return foldCase(*fullA) == foldCase(*fullB);
}

}  // namespace sorn::platform
