// Release content and manifest figures, driven by bench/run's "release" section.
//
//   release_bench hash FILE                    hashFile; "<digest>  FILE", then peak RSS
//   release_bench content MIB FILE             writes MIB MiB of compressible text
//   release_bench stage ORIGINAL PAYLOAD DIR   DIR/files/<payload path> (a hard link or copy)
//                                              and DIR/file.json, the manifest entry; prints
//                                              the payload path
//   release_bench serve DIR                    serves DIR below /launcher/v1 on loopback;
//                                              prints the endpoint, stops at end of input
//   release_bench download ENDPOINT DIR DEST   downloadLauncherFile of DIR/file.json into
//                                              DEST; prints the digest, seconds, peak RSS
//   release_bench manifest-make FILES OUT      a signed manifest of FILES entries (compact);
//                                              prints the public key and the size
//   release_bench manifest-check FILE KEY N    decode + validate + verify N times; prints the
//                                              best and median milliseconds and peak RSS

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/files.h"
#include "release/content.h"
#include "release/game_client.h"
#include "release/manifest.h"
#include "release/signature.h"
#include "support/release_fixture.h"

namespace {

using namespace sorn;

long peakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int failWith(const Error& e) {
  std::fprintf(stderr, "release_bench: %s\n", e.text().c_str());
  return 1;
}

int hash(const std::string& file) {
  Result<release::FileHash> h = release::hashFile(file);
  if (!h)
    return failWith(h.error());
  std::printf("%s  %s\npeak_rss_kib %ld\n", h->sha256.c_str(), file.c_str(), peakRssKiB());
  return 0;
}

// Text lines of words from a fixed vocabulary: compresses about 3:1 at level 3, like game
// data that is neither noise nor a repeated line.
int content(long mib, const std::string& file) {
  uint64_t x = 0x2545f4914f6cdd1d;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  std::vector<std::string> words(8192);
  for (std::string& w : words) {
    size_t n = 3 + next() % 9;
    for (size_t i = 0; i < n; ++i)
      w += static_cast<char>('a' + next() % 26);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const uint64_t total = static_cast<uint64_t>(mib) << 20;
  std::string chunk;
  uint64_t written = 0;
  while (written < total) {
    chunk.clear();
    while (chunk.size() < (1 << 20)) {
      for (int i = 0, n = 6 + static_cast<int>(next() % 10); i < n; ++i)
        chunk += words[next() % words.size()], chunk += ' ';
      chunk += std::to_string(next() % 100000);
      chunk += '\n';
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - written));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  return out.good() ? 0 : 1;
}

int stage(const std::string& original, const std::string& payload, const std::string& dir) {
  Result<release::FileHash> o = release::hashFile(original);
  Result<release::FileHash> p = release::hashFile(payload);
  if (!o || !p)
    return failWith(!o ? o.error() : p.error());
  release::launcherFile f;
  f.Path = "bench/large.bin";
  f.Size = o->size;
  f.SHA256 = o->sha256;
  f.Download = {"zstd", release::launcherPayloadPath("zstd", p->sha256), p->size, p->sha256};
  std::string target = dir + "/files/" + f.Download.Path;
  if (Result<void> r = platform::makeDirs(platform::dirName(target)); !r)
    return failWith(r.error());
  if (::link(payload.c_str(), target.c_str()) != 0) {
    std::ifstream in(payload, std::ios::binary);
    std::ofstream out(target, std::ios::binary);
    out << in.rdbuf();
  }
  release::launcherManifest m;
  m.Files = std::vector<release::launcherFile>{f};
  json::Writer w;
  release::writeLauncherManifestJson(w, m);
  if (Result<void> r = platform::writeFileAtomic(dir + "/file.json", w.str(), ".new"); !r)
    return failWith(r.error());
  std::printf("%s\n", f.Download.Path.c_str());
  return 0;
}

int serve(const std::string& dir) {
  testing::ReleaseServer server(dir);
  std::printf("%s\n", server.endpoint().c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

int download(const std::string& endpoint, const std::string& dir, const std::string& dest) {
  Result<std::string> bytes = platform::readFile(dir + "/file.json");
  if (!bytes)
    return failWith(bytes.error());
  Result<json::Document> doc = json::parse(*bytes);
  if (!doc)
    return failWith(doc.error());
  Result<release::launcherManifest> m = release::readLauncherManifestJson(doc->root());
  if (!m)
    return failWith(m.error());
  const release::launcherFile& f = m->files().at(0);
  // The install engine's client: headers within 30 s, no overall limit, no compression.
  net::HttpClient client(net::HttpClientOptions{.responseHeaderTimeout = std::chrono::seconds(30),
                                                .disableCompression = true});
  auto start = std::chrono::steady_clock::now();
  Result<void> r = release::downloadLauncherFile(Context::background(), client, endpoint,
                                                 platform::nativeJoin(dest, f.Path), f);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r)
    return failWith(r.error());
  std::printf("%s  downloaded, decoded and verified\nseconds %.3f\npeak_rss_kib %ld\n",
              f.SHA256.c_str(), seconds, peakRssKiB());
  return 0;
}

int manifestMake(long files, const std::string& out) {
  Result<crypto::KeyPair> key = crypto::generateEd25519();
  if (!key)
    return failWith(key.error());
  release::launcherManifest m;
  m.Schema = release::kManifestSchema;
  m.DownloadProfile = std::string(release::kDownloadProfile);
  m.Version = "2026.09.25-bench";
  m.Executable = std::string(release::kExecutable);
  m.LaunchArgs = std::vector<std::string>{std::string(game::kLaunchArgument)};
  m.Files.emplace();
  m.Defaults.emplace();
  for (long i = 0; i < files; ++i) {
    release::launcherFile f;
    f.Path = "d" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".bin";
    f.Size = 1000 + i * 37;
    f.SHA256 = crypto::sha256Hex("file " + std::to_string(i));
    std::string payloadDigest = crypto::sha256Hex("payload " + std::to_string(i));
    f.Download = {"zstd", release::launcherPayloadPath("zstd", payloadDigest), 500 + i * 11,
                  payloadDigest};
    m.Files->push_back(std::move(f));
  }
  if (Result<void> r = release::signLauncherManifest(key->privateKey, m); !r)
    return failWith(r.error());
  // Compact: 25,000 entries written indented would pass the 8 MiB limit.
  json::Writer w(json::Writer::Style::Compact);
  release::writeLauncherManifestJson(w, m);
  if (Result<void> r = platform::writeFileAtomic(out, w.str(), ".new"); !r)
    return failWith(r.error());
  std::printf("%s %zu\n", hexEncode(key->publicKey).c_str(), w.str().size());
  return 0;
}

int manifestCheck(const std::string& file, const std::string& keyHex, int runs) {
  std::optional<std::vector<uint8_t>> keyBytes = hexDecode(keyHex);
  crypto::PublicKey key{};
  if (!keyBytes || keyBytes->size() != key.size())
    return failWith(Error("bad key"));
  std::copy(keyBytes->begin(), keyBytes->end(), key.begin());
  Result<std::string> bytes = platform::readFile(file);
  if (!bytes)
    return failWith(bytes.error());
  std::vector<double> ms;
  size_t files = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    Result<release::launcherManifest> m = release::decodeLauncherManifest(*bytes);
    if (!m)
      return failWith(m.error());
    if (Result<void> r = release::verifyLauncherContentSignature(key, *m); !r)
      return failWith(r.error());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    files = m->files().size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("files %zu bytes %zu\nbest_ms %.2f\nmedian_ms %.2f\npeak_rss_kib %ld\n", files,
              bytes->size(), ms.front(), ms[ms.size() / 2], peakRssKiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "hash")
    return hash(a[1]);
  if (a.size() == 3 && a[0] == "content")
    return content(std::stol(a[1]), a[2]);
  if (a.size() == 4 && a[0] == "stage")
    return stage(a[1], a[2], a[3]);
  if (a.size() == 2 && a[0] == "serve")
    return serve(a[1]);
  if (a.size() == 4 && a[0] == "download")
    return download(a[1], a[2], a[3]);
  if (a.size() == 3 && a[0] == "manifest-make")
    return manifestMake(std::stol(a[1]), a[2]);
  if (a.size() == 4 && a[0] == "manifest-check")
    return manifestCheck(a[1], a[2], std::stoi(a[3]));
  std::fprintf(stderr, "usage: see the comment at the top of bench/release_bench.cpp\n");
  return 2;
}
