#include "fuzz_target.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/files.h"
#include "release/game_client.h"
#include "release/signature.h"

namespace sorn::fuzz {
namespace {

std::string makeProcessFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = tmp && *tmp ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = parent + "/sorn-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data()))
    require(false, "cannot make a scratch folder in " + parent);
  return tmpl;
}

// Made on first use, so that every process the engine forks has its own.
const std::string& processFolder() {
  static const std::string folder = [] {
    std::string path = makeProcessFolder();
    static const std::string removed = path;
    std::atexit([] { (void)platform::removeTree(removed); });
    return path;
  }();
  return folder;
}

}  // namespace

std::function<Result<size_t>(std::span<uint8_t>)> piecewise(std::string_view bytes) {
  return [bytes, offset = size_t{0}, piece = size_t{1}](std::span<uint8_t> buf) mutable {
    const size_t n = std::min({buf.size(), bytes.size() - offset, piece});
    std::copy_n(bytes.data() + offset, n, buf.data());
    offset += n;
    piece = piece * 2 + 1;
    return Result<size_t>(n);
  };
}

void require(bool ok, std::string_view what) {
  if (ok)
    return;
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

std::string freshFolder(std::string_view name) {
  const std::string path = processFolder() + "/" + std::string(name);
  requireOk(platform::removeTree(path), "clear " + path);
  requireOk(platform::makeDirs(path), "make " + path);
  return path;
}

void writeFile(const std::string& path, std::string_view bytes) {
  requireOk(platform::makeDirs(platform::dirName(path)), "make folder of " + path);
  auto file = platform::File::open(path, platform::File::Mode::CreateTruncate);
  requireOk(file, "create " + path);
  requireOk(file->writeAll(crypto::bytesOf(bytes)), "write " + path);
  requireOk(file->close(), "close " + path);
}

std::string readFile(const std::string& path) {
  auto bytes = platform::readFile(path);
  requireOk(bytes, "read " + path);
  return *bytes;
}

const crypto::KeyPair& fixedKeys() {
  static const crypto::KeyPair keys = [] {
    crypto::KeyPair k;
    for (size_t i = 0; i < k.privateKey.size(); ++i)
      k.privateKey[i] = static_cast<uint8_t>(0x5a ^ i);
    auto pub = crypto::ed25519PublicFromPrivate(k.privateKey);
    requireOk(pub, "fixed key");
    k.publicKey = *pub;
    return k;
  }();
  return keys;
}

const release::launcherManifest& fixedSignedManifest() {
  static const release::launcherManifest manifest = [] {
    const std::string content = "game client";
    const std::string digest = crypto::sha256Hex(content);
    release::launcherManifest m;
    m.Schema = release::kManifestSchema;
    m.DownloadProfile = std::string(release::kDownloadProfile);
    m.Version = "1.0.0";
    m.Executable = std::string(release::kExecutable);
    m.LaunchArgs = std::vector<std::string>{std::string(game::kLaunchArgument)};
    m.Files = std::vector<release::launcherFile>{{
        .Path = "game",
        .Size = int64_t(content.size()),
        .SHA256 = digest,
        .Download = {.Encoding = "raw",
                     .Path = release::launcherPayloadPath("raw", digest),
                     .Size = int64_t(content.size()),
                     .SHA256 = digest},
    }};
    requireOk(release::signLauncherManifest(fixedKeys().privateKey, m), "sign fixed manifest");
    requireOk(release::verifyLauncherContentSignature(fixedKeys().publicKey, m),
              "verify fixed manifest");
    return m;
  }();
  return manifest;
}

}  // namespace sorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorn::fuzz::fuzzInput({reinterpret_cast<const char*>(data), size});
  return 0;
}
