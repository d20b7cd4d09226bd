#include "shell/page_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "base/text.h"

namespace sorn::shell {
namespace {

std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    auto byte = in.size() - i > 2 ? hexDecode(in.substr(i + 1, 2)) : std::nullopt;
    if (!byte)
      return std::nullopt;
    out += char(byte->front());
    i += 2;
  }
  return out;
}

}  // namespace

const PageFile* findPageFile(std::span<const PageFile> files, std::string_view requestPath) {
  auto decoded = percentDecode(requestPath);
  if (!decoded)
    return nullptr;
  std::string_view path = *decoded;
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  if (path.empty())
    path = "index.html";
  auto it =
      std::find_if(files.begin(), files.end(), [&](const PageFile& f) { return f.path == path; });
  return it == files.end() ? nullptr : &*it;
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".avif", "image/avif"},
      {".txt", "text/plain"},
  }};
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot));
  for (char& c : ext)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [suffix, type] : kTypes)
    if (ext == suffix)
      return type;
  return "application/octet-stream";
}

}  // namespace sorn::shell
