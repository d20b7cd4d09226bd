#pragma once
// The page's files, embedded in the executable at build time, and how the shell serves them.

#include <span>
#include <string>
#include <string_view>

namespace sorn::shell {

struct PageFile {
  std::string_view path;  // relative to the page's folder, "/"-separated ("assets/app.js")
  std::span<const unsigned char> bytes;
};

// Every file of the built page (generated at build time from its folder).
std::span<const PageFile> embeddedPage();

// The policy every page response carries: the page's own files only, no inline script or
// style attribute, no eval, nothing from the network.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The file a request path names ("/", "/index.html", "/assets/a%20b.png"), or nullptr. The
// path is percent-decoded and matched exactly; no file outside the table can be named.
const PageFile* findPageFile(std::span<const PageFile> files, std::string_view requestPath);

// The MIME type for a file name, by its extension (application/octet-stream when unknown).
std::string_view contentTypeFor(std::string_view path);

}  // namespace sorn::shell
