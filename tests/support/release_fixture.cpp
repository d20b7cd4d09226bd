#include "support/release_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/text.h"
#include "release/content.h"
#include "release/game_client.h"
#include "release/signature.h"
#include "support/temp_dir.h"

namespace sorn::testing {

namespace {

TestKey keyFromPrivate(const crypto::PrivateKey& secret) {
  TestKey key;
  key.secret = secret;
  Result<crypto::PublicKey> pub = crypto::ed25519PublicFromPrivate(secret);
  EXPECT_TRUE(pub) << pub.error().text();
  if (pub)
    key.publicKey = *pub;
  key.publicKeyHex = hexEncode(key.publicKey);
  key.keyID = release::launcherKeyID(key.publicKey);
  return key;
}

}  // namespace

TestKey makeTestKey() {
  Result<crypto::KeyPair> pair = crypto::generateEd25519();
  EXPECT_TRUE(pair) << pair.error().text();
  return keyFromPrivate(pair ? pair->privateKey : crypto::PrivateKey{});
}

TestKey makeTestKey(std::string_view name) {
  return keyFromPrivate(crypto::sha256(crypto::bytesOf(name)));
}

release::launcherManifest minimalManifest() {
  release::launcherManifest m;
  m.Schema = release::kManifestSchema;
  m.DownloadProfile = std::string(release::kDownloadProfile);
  m.Version = "validation";
  m.Executable = std::string(release::kExecutable);
  m.LaunchArgs = std::vector<std::string>{std::string(game::kLaunchArgument)};
  return m;
}

EntryWithPayload makeEntry(const std::string& path, const std::string& content,
                           PayloadEncoding encoding) {
  EntryWithPayload e;
  e.file.Path = path;
  e.file.Size = static_cast<int64_t>(content.size());
  e.file.SHA256 = crypto::sha256Hex(content);
  bool zstd = encoding == PayloadEncoding::Zstd;
  std::string compressed;
  if (encoding != PayloadEncoding::Raw) {
    Result<std::string> enc =
        release::encodeLauncherContentBytes(content, release::ContentEncoding{.level = 3});
    EXPECT_TRUE(enc) << enc.error().text();
    if (enc)
      compressed = std::move(*enc);
    if (encoding == PayloadEncoding::Auto)
      zstd = !content.empty() && compressed.size() < content.size();
  }
  e.payload = zstd ? std::move(compressed) : content;
  e.file.Download.Encoding = zstd ? "zstd" : "raw";
  e.file.Download.Size = static_cast<int64_t>(e.payload.size());
  e.file.Download.SHA256 = crypto::sha256Hex(e.payload);
  e.file.Download.Path =
      release::launcherPayloadPath(e.file.Download.Encoding, e.file.Download.SHA256);
  return e;
}

void resign(const TestKey& key, release::launcherManifest& m) {
  Result<void> r = release::signLauncherManifest(key.secret, m);
  EXPECT_TRUE(r) << r.error().text();
}

TestRelease makeRelease(const TestKey& key, const ReleaseContent& draft) {
  TestRelease rel;
  release::launcherManifest& m = rel.manifest;
  m.Schema = release::kManifestSchema;
  m.DownloadProfile = std::string(release::kDownloadProfile);
  m.Channel = draft.channel;
  m.Version = draft.version;
  m.Executable = std::string(release::kExecutable);
  m.LaunchArgs = std::vector<std::string>{std::string(game::kLaunchArgument)};
  m.Files.emplace();
  m.Defaults.emplace();
  auto add = [&](const ReleaseFile& f, std::vector<release::launcherFile>& list) {
    EntryWithPayload e = makeEntry(f.path, f.content, f.encoding);
    rel.payloads[e.file.Download.Path] = std::move(e.payload);
    list.push_back(std::move(e.file));
  };
  for (const ReleaseFile& f : draft.files)
    add(f, *m.Files);
  for (const ReleaseFile& f : draft.defaults)
    add(f, *m.Defaults);
  resign(key, m);
  return rel;
}

TestRelease makeRelease(const TestKey& key, const std::map<std::string, std::string>& files,
                        const std::string& version) {
  ReleaseContent draft;
  draft.version = version;
  for (const auto& [path, content] : files)
    draft.files.push_back({path, content});
  return makeRelease(key, draft);
}

std::string manifestJson(const release::launcherManifest& m) {
  json::Writer w(json::Writer::Style::Indented);
  release::writeLauncherManifestJson(w, m);
  return w.take() + "\n";
}

void writePayload(const std::string& folder, const std::string& payloadPath,
                  const std::string& bytes) {
  writeFile(folder + "/files/" + payloadPath, bytes);
}

void writeRelease(const TestRelease& release, const std::string& folder) {
  for (const auto& [path, bytes] : release.payloads)
    writePayload(folder, path, bytes);
  writeFile(folder + "/manifest.json", manifestJson(release.manifest));
}

ReleaseServer::ReleaseServer(std::string folder, std::string prefix, std::string host, int port)
    : folder_(std::move(folder)), prefix_(std::move(prefix)) {
  server_ = std::make_unique<net::TestServer>(
      [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); },
      std::move(host), port);
}

ReleaseServer::~ReleaseServer() {
  server_->stop();
  server_.reset();
}

std::string ReleaseServer::baseUrl() const {
  return server_->baseUrl();
}
std::string ReleaseServer::endpoint() const {
  return server_->baseUrl() + prefix_;
}

void ReleaseServer::setHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

int ReleaseServer::requests(const std::string& relPath) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(relPath);
  return it == counts_.end() ? 0 : it->second;
}

int ReleaseServer::totalRequests() const {
  std::lock_guard lock(mu_);
  return total_;
}

httplib::Headers ReleaseServer::lastHeaders(const std::string& relPath) const {
  std::lock_guard lock(mu_);
  auto it = headers_.find(relPath);
  return it == headers_.end() ? httplib::Headers{} : it->second;
}

std::string ReleaseServer::relativePath(const httplib::Request& req) const {
  std::string_view path = req.path;
  if (!path.starts_with(prefix_ + "/"))
    return "";
  return std::string(path.substr(prefix_.size() + 1));
}

std::string ReleaseServer::fileBytes(const std::string& relPath) const {
  if (relPath.empty() || relPath.find("..") != std::string::npos)
    return "";
  return readFile(folder_ + "/" + relPath);
}

void ReleaseServer::stallAfter(httplib::Response& res, std::string body, size_t bytes) {
  res.set_header("Accept-Ranges", "bytes");
  size_t length = body.size();
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(length, "application/octet-stream",
                           [this, shared, bytes](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset < bytes) {
                               sink.write(shared->data() + offset,
                                          std::min(bytes, shared->size()) - offset);
                               return true;
                             }
                             while (!server_->sleepUnlessStopping(std::chrono::milliseconds(50))) {
                             }
                             return false;
                           });
}

void ReleaseServer::cutAfter(httplib::Response& res, std::string body, size_t bytes) {
  res.set_header("Accept-Ranges", "bytes");
  size_t length = body.size();
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(length, "application/octet-stream",
                           [shared, bytes](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset < bytes)
                               return sink.write(shared->data() + offset,
                                                 std::min(bytes, shared->size()) - offset);
                             return false;
                           });
}

void ReleaseServer::handle(const httplib::Request& req, httplib::Response& res) {
  std::string rel = relativePath(req);
  Hook hook;
  {
    std::lock_guard lock(mu_);
    ++counts_[rel];
    headers_[rel] = req.headers;
    ++total_;
    hook = hook_;
  }
  if (hook && hook(req, res))
    return;
  std::string path = folder_ + "/" + rel;
  if (rel.empty() || rel.find("..") != std::string::npos ||
      !std::filesystem::is_regular_file(path)) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  // Streamed from disk, so large payloads cost the server no memory.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (ec || !*file) {
    res.status = 500;
    return;
  }
  // No status of our own: the server library answers a Range with 206 only when it chooses
  // the status itself (with 200 set, it sends the range under "200 OK").
  res.set_header("Accept-Ranges", "bytes");
  res.set_content_provider(static_cast<size_t>(size),
                           rel.ends_with(".json") ? "application/json" : "application/octet-stream",
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
                             file->clear();
                             file->seekg(std::streamoff(offset));
                             file->read(buf.data(), std::streamsize(buf.size()));
                             const auto n = file->gcount();
                             if (n <= 0)
                               return false;
                             return sink.write(buf.data(), static_cast<size_t>(n));
                           });
}

}  // namespace sorn::testing
