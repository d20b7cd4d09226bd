#include "shell/page_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorn::shell {
namespace {

const unsigned char kBytes[] = {'x'};
const PageFile kFiles[] = {
    {"index.html", kBytes},
    {"assets/app.js", kBytes},
    {"assets/a b.png", kBytes},
};

TEST(PageFiles, RequestsNameTableEntriesOnly) {
  struct Case {
    std::string request;
    const char* want;  // nullptr: not found
  };
  const std::vector<Case> cases = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/assets/a%20b.png", "assets/a b.png"},
      {"/assets/%61pp.js", "assets/app.js"},
      {"/assets/../index.html", nullptr},
      {"/assets/app.js/", nullptr},
      {"/Index.html", nullptr},
      {"/assets/a%2", nullptr},
      {"/assets/%zzpp.js", nullptr},
      {"/missing.css", nullptr},
  };
  for (const Case& c : cases) {
    const PageFile* f = findPageFile(kFiles, c.request);
    EXPECT_EQ(f ? f->path : "(none)", c.want ? c.want : "(none)") << c.request;
  }
}

TEST(PageFiles, ContentTypesFollowTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html"},
      {"assets/index-1a2b.js", "text/javascript"},
      {"assets/index.CSS", "text/css"},
      {"assets/bg.svg", "image/svg+xml"},
      {"assets/b.png", "image/png"},
      {"assets/b.webp", "image/webp"},
      {"assets/f.woff2", "font/woff2"},
      {"data.json", "application/json"},
      {"assets.v2/readme", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(contentTypeFor(path), type) << path;
}

TEST(PageFiles, TheBuiltPageHasItsStartDocument) {
  const PageFile* index = findPageFile(embeddedPage(), "/index.html");
  ASSERT_NE(index, nullptr);
  const std::string html(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size());
  EXPECT_NE(html.find("<html"), std::string::npos);
  for (const PageFile& f : embeddedPage())
    EXPECT_NE(contentTypeFor(f.path), "application/octet-stream") << f.path;
}

}  // namespace
}  // namespace sorn::shell
