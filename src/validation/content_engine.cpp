#include "validation/content_engine.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backend/launcher_backend.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "engine/metadata.h"
#include "engine/plan.h"
#include "net/http_client.h"
#include "net/test_server.h"
#include "platform/files.h"
#include "release/content.h"
#include "release/signature.h"
#include "release/space.h"
#include "validation/fixtures.h"

namespace sorn::validation {

namespace {

constexpr std::string_view kLargeLine = "large-streaming-game-content\n";
constexpr int kLargeRepeats = 400'000;  // 11,600,000 bytes
constexpr size_t kWindow = 8'388'608;
constexpr size_t kOversizedWindow = 16'777'216;
constexpr std::string_view kOctetStream = "application/octet-stream";

// One download case: what the server sends for the file record, and whether the download
// must succeed.
struct ContentFixture {
  std::string name;
  release::launcherFile file;
  std::string body;
  std::string contentEncoding;    // declared when not empty
  bool undeclaredLength = false;  // chunked, no Content-Length
  bool valid = false;
};

Result<void> downloadFixture(const std::string& folder, const ContentFixture& fixture) {
  Result<void> downloaded;
  {
    net::TestServer server([&fixture](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Accept-Encoding") != "identity") {
        res.status = 400;
        res.set_content("expected identity", "text/plain");
        return;
      }
      if (!fixture.contentEncoding.empty())
        res.set_header("Content-Encoding", fixture.contentEncoding);
      if (!fixture.undeclaredLength) {
        res.set_content(fixture.body, std::string(kOctetStream));
        return;
      }
      res.set_chunked_content_provider(
          std::string(kOctetStream),
          [&body = fixture.body](size_t offset, httplib::DataSink& sink) {
            if (offset < body.size())
              return sink.write(body.data() + offset, body.size() - offset);
            sink.done();
            return true;
          });
    });
    net::HttpClient client;
    downloaded =
        release::downloadLauncherFile(Context::background(), client, server.baseUrl(),
                                      platform::joinPath(folder, fixture.name), fixture.file);
  }

  if (downloaded.has_value() != fixture.valid)
    return fail(fmt::format("content fixture {}: valid={} err={}", fixture.name, fixture.valid,
                            downloaded ? "<nil>" : downloaded.error().text()));
  const std::string destination = platform::joinPath(folder, fixture.name);
  if (fixture.valid) {
    auto hashed = release::hashFile(destination);
    if (!hashed || hashed->size != fixture.file.Size || hashed->sha256 != fixture.file.SHA256)
      return fail(fmt::format("content fixture {} installed identity differs: {}", fixture.name,
                              hashed ? "<nil>" : hashed.error().text()));
  } else if (platform::exists(destination)) {
    return fail(fmt::format("failed content fixture left destination: {}", fixture.name));
  }
  SORN_ASSIGN(std::vector<std::string> entries, platform::listDir(folder));
  std::erase_if(entries, [](const std::string& e) { return !e.starts_with(".launcher-content-"); });
  if (!entries.empty())
    return fail(fmt::format("content fixture {} leaked temporaries: {}", fixture.name,
                            formatList(entries)));
  return {};
}

// The server sends one byte and then cancels the download from its side.
Result<void> checkDownloadCancellation(const std::string& folder,
                                       const release::launcherFile& large,
                                       const std::string& compressed) {
  const ContextPtr ctx = Context::withCancel(Context::background());
  Result<void> downloaded;
  {
    std::atomic<bool> requestEnded{false};
    net::TestServer server([&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(compressed.size(), std::string(kOctetStream),
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0)
                                   return sink.write(compressed.data(), 1);
                                 ctx->cancel();
                                 while (!requestEnded.load())
                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 return false;
                               });
    });
    net::HttpClient client;
    downloaded = release::downloadLauncherFile(ctx, client, server.baseUrl(),
                                               platform::joinPath(folder, "cancelled"), large);
    requestEnded.store(true);
  }
  if (downloaded || !downloaded.error().is(Errc::Canceled))
    return fail(
        fmt::format("download cancellation: {}", downloaded ? "<nil>" : downloaded.error().text()));
  return {};
}

Result<void> checkInstallSpace() {
  std::vector<release::launcherFile> files;
  for (int64_t payload = 1; payload <= 6; ++payload) {
    release::launcherFile f;
    f.Size = 100;
    f.Download.Encoding = "zstd";
    f.Download.Size = payload;
    files.push_back(f);
  }
  // The reserve, 600 bytes, and the four largest payloads 6 + 5 + 4 + 3.
  auto needed = release::launcherInstallSpace(files);
  if (!needed || *needed != 16'777'834)
    return fail(fmt::format("disk space reservation={} err={}", needed ? *needed : 0,
                            needed ? "<nil>" : needed.error().text()));

  release::launcherFile huge;
  huge.Size = std::numeric_limits<int64_t>::max();
  huge.Download.Encoding = "raw";
  huge.Download.Size = huge.Size;
  if (release::launcherInstallSpace({huge, huge}))
    return fail("disk space overflow accepted");
  return {};
}

// A batch with one corrupt payload must leave the installed client and its records alone.
Result<void> checkMixedFailure(const std::string& folder, const release::launcherFile& large,
                               const std::string& corrupt) {
  const std::string mixed = platform::joinPath(folder, "mixed-install");
  SORN_TRY(writeLauncherValidationFile(mixed, "game", "installed-game"));
  const auto manifest =
      launcherValidationManifest("mixed", {large, launcherValidationFile("game", "new-game")});

  Result<void> installed;
  {
    net::TestServer server([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path.find(large.Download.Path) != std::string::npos)
        res.set_content(corrupt, std::string(kOctetStream));
      else
        res.set_content("new-game", std::string(kOctetStream));
    });
    const backend::BackendConfig config{.Endpoint = server.baseUrl()};
    const auto backend =
        backend::NewLauncherBackend(mixed, mixed, backend::SkipSelfUpdateOnce::No,
                                    [config] { return Result<backend::BackendConfig>(config); });
    installed = backend->installFiles(Context::background(), mixed, config,
                                      backend::launcherUpdateMode::Repair, manifest);
  }
  if (installed)
    return fail("corrupt mixed batch installed successfully");
  SORN_TRY(assertLauncherValidationFile(mixed, "game", "installed-game"));
  if (platform::exists(engine::launcherControlPath(mixed, {engine::kInstalledManifestName})))
    return fail("failed download committed metadata");
  return {};
}

std::string replaceFirst(std::string text, std::string_view from, std::string_view to) {
  if (size_t at = text.find(from); at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

Result<void> validateLauncherContentSignatures(const release::launcherFile& file) {
  SORN_ASSIGN(const crypto::KeyPair key, crypto::generateEd25519());
  release::launcherManifest signedManifest = launcherValidationManifest("validation", {file});
  SORN_TRY(release::signLauncherManifest(key.privateKey, signedManifest));
  SORN_TRY(release::verifyLauncherContentSignature(key.publicKey, signedManifest));

  const std::string aDigest(64, 'a');
  const std::function<void(release::launcherManifest&)> tampers[] = {
      [](auto& m) { m.Schema = 1; },
      [](auto& m) { m.DownloadProfile = "unknown"; },
      [](auto& m) { m.Files->front().Download.Encoding = "zip"; },
      [](auto& m) { m.Files->front().Download.Size += 1; },
      [](auto& m) { m.Files->front().Download.Path = "../game"; },
      [&](auto& m) {
        m.Files->front().Download.SHA256 = aDigest;
        m.Files->front().Download.Path = "payloads/" + aDigest + ".zst";
      },
  };
  for (const auto& tamper : tampers) {
    release::launcherManifest copy = signedManifest;  // its own copy of the file list
    tamper(copy);
    if (release::verifyLauncherContentSignature(key.publicKey, copy))
      return fail("tampered content manifest accepted");
  }

  json::Writer writer;
  release::writeLauncherManifestJson(writer, signedManifest);
  const std::string document = writer.take();
  for (const std::string& damaged : {
           document + " {}",
           replaceFirst(document, "\"downloadProfile\"", "\"unknown\""),
           replaceFirst(document, "\"download\"", "\"missingDownload\""),
       }) {
    if (release::decodeLauncherManifest(damaged))
      return fail("malformed manifest JSON accepted");
  }
  return {};
}

Result<void> validateLauncherContentEngine(std::ostream& out) {
  SORN_ASSIGN(const TemporaryFolder temp, TemporaryFolder::create("launcher-content-validation-"));
  const std::string& folder = temp.path();

  std::string content;
  content.reserve(kLargeLine.size() * kLargeRepeats);
  for (int i = 0; i < kLargeRepeats; ++i)
    content += kLargeLine;
  SORN_ASSIGN(const std::string compressed, launcherValidationZstd(content, kWindow));
  const release::launcherFile large =
      launcherValidationDownload(compressed, launcherValidationFile("Data/large.sorn", content));

  std::string flipped = compressed;
  flipped.back() = char(flipped.back() ^ 0x01);
  const std::string truncated = compressed.substr(0, compressed.size() - 1);
  const std::string notZstd = "invalid-zstd";
  SORN_ASSIGN(const std::string wideWindow, launcherValidationZstd(content, kOversizedWindow));
  release::launcherFile wrongDigest = large, shorter = large, longer = large;
  wrongDigest.SHA256 = std::string(64, '0');
  shorter.Size -= 1;
  longer.Size += 1;

  const std::vector<ContentFixture> fixtures = {
      {"zstd-large", large, compressed, "", false, true},
      {"raw", launcherValidationFile("game", "raw-content"), "raw-content", "", false, true},
      {"empty", launcherValidationFile("empty", ""), "", "", false, true},
      {"wrong-download-hash", large, flipped, "", false, false},
      {"bad-checksum", launcherValidationDownload(flipped, large), flipped, "", false, false},
      {"truncated-zstd", launcherValidationDownload(truncated, large), truncated, "", false, false},
      {"bad-zstd", launcherValidationDownload(notZstd, large), notZstd, "", false, false},
      {"wrong-original-hash", wrongDigest, compressed, "", false, false},
      {"output-overflow", shorter, compressed, "", false, false},
      {"output-underflow", longer, compressed, "", false, false},
      {"encoded-overflow", large, compressed + '\0', "", true, false},
      {"wrong-content-length", large, truncated, "", false, false},
      {"http-encoding", large, compressed, "gzip", false, false},
      {"oversized-window", launcherValidationDownload(wideWindow, large), wideWindow, "", false,
       false},
  };
  for (const ContentFixture& fixture : fixtures)
    SORN_TRY(downloadFixture(folder, fixture));

  SORN_TRY(checkDownloadCancellation(folder, large, compressed));
  SORN_TRY(validateLauncherContentSignatures(large));

  release::launcherFile relocated = large;
  relocated.Download.SHA256 = std::string(64, 'a');
  relocated.Download.Path =
      release::launcherPayloadPath(relocated.Download.Encoding, relocated.Download.SHA256);
  if (!engine::sameLauncherFile(large, relocated))
    return fail("transport metadata changed install identity");

  SORN_TRY(checkInstallSpace());
  SORN_TRY(checkMixedFailure(folder, large, flipped));

  out << "launcher content validation passed: raw zstd empty streaming dual-hash size-bounds "
         "checksum window cancellation cleanup mixed-failure signature disk-space\n";
  return {};
}

}  // namespace sorn::validation
