// What earlier downloads kept in the metadata folder, as the next install takes stock of it and
// continues: whole files under their digests and received payload prefixes, damaged or not.
// The input lays out the keep: records of a kind byte (a whole file, a payload, something else
// in the keep, a folder where a file belongs), a name byte (one of the release's digests, or
// another name), a length byte and that many content bytes. Whatever lies there, only files
// that hash right count as whole, a kept prefix counts no more than its payload, nothing
// outside the keep changes, and every payload is received whole and right from an honest
// server, kept bytes or not.

#include <map>
#include <memory>

#include "base/context.h"
#include "engine/kept_downloads.h"
#include "engine/metadata.h"
#include "fuzz_target.h"
#include "net/http_client.h"
#include "net/test_server.h"
#include "platform/files.h"
#include "release/content.h"
#include "release/game_client.h"

namespace sorn::fuzz {
namespace {

struct Release {
  std::vector<release::launcherFile> files;
  std::map<std::string, std::string> payloads;  // payload path -> bytes
  std::vector<std::string> names;               // every file and payload digest
};

release::launcherFile entry(Release& r, const std::string& path, const std::string& content,
                            bool compress) {
  release::launcherFile f{.Path = path, .Size = int64_t(content.size())};
  f.SHA256 = crypto::sha256Hex(content);
  std::string payload = content;
  if (compress) {
    auto encoded = release::encodeLauncherContentBytes(content);
    requireOk(encoded, "encode");
    payload = *encoded;
  }
  const std::string encoding = compress ? "zstd" : "raw";
  const std::string digest = crypto::sha256Hex(payload);
  f.Download = {.Encoding = encoding,
                .Path = release::launcherPayloadPath(encoding, digest),
                .Size = int64_t(payload.size()),
                .SHA256 = digest};
  r.payloads[f.Download.Path] = payload;
  r.names.push_back(f.SHA256);
  r.names.push_back(digest);
  return f;
}

// The game, a text sent compressed, and a copy of it that shares its digests.
const Release& theRelease() {
  static const Release release = [] {
    Release r;
    std::string text;
    for (int i = 0; i < 200; ++i)
      text += "line " + std::to_string(i) + " of a text that compresses\n";
    r.files.push_back(entry(r, std::string(game::kExecutable), "game client", false));
    r.files.push_back(entry(r, "data/text.txt", text, true));
    r.files.push_back(entry(r, "data/copy.txt", text, true));
    return r;
  }();
  return release;
}

// Serves the payloads as a static server does, ranges included.
net::TestServer& server() {
  static net::TestServer s([](const httplib::Request& req, httplib::Response& res) {
    const Release& r = theRelease();
    const std::string prefix = "/launcher/v1/files/";
    auto it = req.path.starts_with(prefix) ? r.payloads.find(req.path.substr(prefix.size()))
                                           : r.payloads.end();
    if (it == r.payloads.end()) {
      res.status = 404;
      return;
    }
    res.set_header("Accept-Ranges", "bytes");
    const std::string& body = it->second;
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body.data() + offset, length);
                             });
  });
  return s;
}

void layOut(const std::string& keepDir, std::string_view bytes) {
  const Release& r = theRelease();
  for (size_t i = 0; i + 3 <= bytes.size();) {
    const uint8_t kind = uint8_t(bytes[i]) % 4, which = uint8_t(bytes[i + 1]);
    const size_t length = std::min<size_t>(uint8_t(bytes[i + 2]), bytes.size() - i - 3);
    const std::string_view content = bytes.substr(i + 3, length);
    i += 3 + length;
    const std::string name = which < r.names.size() ? r.names[which] : "x" + std::to_string(which);
    const std::string sub = kind == 1 ? "payloads" : kind == 2 ? "." : "files";
    const std::string path = keepDir + "/" + sub + "/" + name;
    // A place that an earlier record made a file, or a folder, stays what it is.
    if (auto there = platform::stat(path);
        there && (there->kind == platform::FileKind::Directory) != (kind == 3))
      continue;
    if (kind == 3)
      writeFile(path + "/inside", content);
    else
      writeFile(path, content);
  }
}

}  // namespace

void fuzzInput(std::string_view bytes) {
  const Release& r = theRelease();
  const std::string root = freshFolder("game");
  writeFile(root + "/game", "the installed game");
  writeFile(engine::launcherControlPath(root, {engine::kLauncherStateName}), "{}");
  engine::KeptDownloads keep(root);
  layOut(keep.dir(), bytes);

  const ContextPtr ctx = Context::background();
  requireOk(keep.prepare(ctx, r.files), "take stock");
  require(readFile(root + "/game") == "the installed game" &&
              readFile(engine::launcherControlPath(root, {engine::kLauncherStateName})) == "{}",
          "taking stock changed a file outside the keep");
  for (const release::launcherFile& f : r.files) {
    if (keep.hasWhole(f))
      require(crypto::sha256Hex(readFile(keep.wholeFilePath(f))) == f.SHA256,
              "a damaged kept file counts as whole: " + f.Path);
    require(keep.keptPayloadBytes(f) >= 0 && keep.keptPayloadBytes(f) <= f.Download.Size,
            "more kept payload than the payload: " + f.Path);
  }

  static net::HttpClient client(net::HttpClientOptions{});
  const std::string endpoint = server().baseUrl() + "/launcher/v1";
  release::TransferRetries retries;
  retries.wait = [](const ContextPtr&, std::chrono::milliseconds) -> Result<void> { return {}; };
  for (const release::launcherFile& f : r.files) {
    if (keep.hasWhole(f))
      continue;
    auto receipt =
        release::receiveLauncherPayload(ctx, client, endpoint, keep.payloadPath(f), f, retries);
    requireOk(receipt, "receive " + f.Path);
    require(readFile(keep.payloadPath(f)) == r.payloads.at(f.Download.Path),
            "a payload received with kept bytes is wrong: " + f.Path);
  }
}

}  // namespace sorn::fuzz
