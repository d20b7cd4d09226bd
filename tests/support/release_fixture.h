#pragma once
// Signed game releases for tests, made the way the publisher makes them:
//
//   TestKey key = makeTestKey();
//   TestRelease rel = makeRelease(key, {{"game", "binary"}, {"data/a.txt", "..."}});
//   TempDir dir;
//   writeRelease(rel, dir.path());              // manifest.json + files/payloads/...
//   ReleaseServer server(dir.path());            // http://127.0.0.1:<port>/launcher/v1
//   fetchLauncherManifest(ctx, server.endpoint(), key.publicKey);
//
// The server reads the folder on every request, so a test may change, remove or add files
// between requests. Hooks see each request first and can answer it themselves (wrong status,
// stalls, other bodies). Everything here aborts the test (gtest assertion) on a setup failure
// rather than returning errors.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "net/test_server.h"
#include "release/manifest.h"

namespace sorn::testing {

struct TestKey {
  crypto::PrivateKey secret;
  crypto::PublicKey publicKey;
  std::string publicKeyHex;  // 64 lower-case hex digits, as launcher-build.json holds it
  std::string keyID;         // 16 hex digits
};
// A fresh random key pair.
TestKey makeTestKey();
// A fixed key pair derived from `name`, for fixtures that must not change between runs.
TestKey makeTestKey(std::string_view name);

enum class PayloadEncoding {
  Auto,  // zstd when strictly smaller than the file, raw otherwise (the publisher's rule)
  Raw,
  Zstd,  // always zstd, even when that breaks the size rule (for refusal tests)
};

struct ReleaseFile {
  std::string path;  // manifest path, "/"-separated
  std::string content;
  PayloadEncoding encoding = PayloadEncoding::Auto;
};

struct ReleaseContent {
  std::string version = "1.0.0";
  std::string channel;
  std::vector<ReleaseFile> files;     // manifest order
  std::vector<ReleaseFile> defaults;  // release paths, e.g. "defaults/kelv.ini"
};

struct TestRelease {
  release::launcherManifest manifest;           // signed; Files and Defaults always present
  std::map<std::string, std::string> payloads;  // payload path ("payloads/<d>.zst") -> bytes
};

// Builds and signs a release. Compression: level 3, 8 MiB window, content checksum.
TestRelease makeRelease(const TestKey& key, const ReleaseContent& draft);
// Files only, in path order.
TestRelease makeRelease(const TestKey& key, const std::map<std::string, std::string>& files,
                        const std::string& version = "1.0.0");

// The smallest valid manifest: version "validation", no files and no defaults (both absent),
// no signature.
release::launcherManifest minimalManifest();

// One manifest entry and its payload bytes (nothing signed).
struct EntryWithPayload {
  release::launcherFile file;
  std::string payload;
};
EntryWithPayload makeEntry(const std::string& path, const std::string& content,
                           PayloadEncoding encoding = PayloadEncoding::Auto);

// Signs `m` again, e.g. after a test changed it; the block is replaced.
void resign(const TestKey& key, release::launcherManifest& m);
// The manifest as the publisher writes it (indented, final line break).
std::string manifestJson(const release::launcherManifest& m);

// Writes <folder>/manifest.json and <folder>/files/<payload path> for every payload.
void writeRelease(const TestRelease& release, const std::string& folder);
// Writes one payload into a release folder (e.g. a tampered one).
void writePayload(const std::string& folder, const std::string& payloadPath,
                  const std::string& bytes);

// A loopback static server for a release folder, like nginx with the folder as the root of
// `prefix`. GET <prefix>/<rel> answers the file <folder>/<rel> (200, Content-Length,
// application/octet-stream or application/json, "Accept-Ranges: bytes"; a Range gets 206 with
// its Content-Range), 404 when missing. The query is ignored.
class ReleaseServer {
 public:
  // Sees every request first (any thread); true when it has answered.
  using Hook = std::function<bool(const httplib::Request&, httplib::Response&)>;

  explicit ReleaseServer(std::string folder, std::string prefix = "/launcher/v1",
                         std::string host = "127.0.0.1", int port = 0);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string baseUrl() const;   // "http://<host>:<port>"
  std::string endpoint() const;  // baseUrl() + prefix
  const std::string& folder() const { return folder_; }

  void setHook(Hook hook);  // replaces any earlier hook; empty to remove

  // Requests seen for a path relative to the prefix ("manifest.json",
  // "files/payloads/<d>.zst"), hooks' included; and for all paths.
  int requests(const std::string& relPath) const;
  int totalRequests() const;
  // Request headers of the latest request for `relPath` (empty when none).
  httplib::Headers lastHeaders(const std::string& relPath) const;

  // Hook helpers, answering as the server would ("Accept-Ranges: bytes"). A response that
  // sends the first `bytes` bytes of `body` (declaring the whole length) and then stalls until
  // the server stops.
  void stallAfter(httplib::Response& res, std::string body, size_t bytes);
  // A response that sends the first `bytes` bytes of `body` (declaring the whole length) and
  // then closes the connection.
  void cutAfter(httplib::Response& res, std::string body, size_t bytes);
  // The file of `relPath` as the server would send it ("" when missing).
  std::string fileBytes(const std::string& relPath) const;
  // The relative path of a request, or "" when it is outside the prefix.
  std::string relativePath(const httplib::Request& req) const;

  net::TestServer& server() { return *server_; }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  std::string folder_;
  std::string prefix_;
  mutable std::mutex mu_;
  Hook hook_;
  std::map<std::string, int> counts_;
  std::map<std::string, httplib::Headers> headers_;
  int total_ = 0;
  std::unique_ptr<net::TestServer> server_;  // last: stops before the members above go
};

}  // namespace sorn::testing
