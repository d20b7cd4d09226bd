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
//   release_bench manifest-check FILE KEY N    read + decode + validate + verify N times, as
//                                              the launcher does after a download; prints the
//                                              best and median milliseconds and peak RSS
//   release_bench manifest-phases FILE KEY N   the same, each step timed on its own (CPU
//                                              time of this thread, best of N, milliseconds)
//   release_bench client MIB DIR               a game client of about MIB MiB in DIR, the same
//                                              for the same MIB: text, structured binary data,
//                                              incompressible media and padding, in a few big
//                                              files, some medium ones and many small ones
//   release_bench levels DIR FROM TO           compresses every file of DIR on one thread at
//                                              each zstd level FROM..TO (8 MiB window,
//                                              checksum); prints MB/s of CPU time and ratio

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// The public key (hex) and the manifest's bytes for the manifest timings.
Result<std::pair<crypto::PublicKey, std::string>> manifestInput(const std::string& file,
                                                                const std::string& keyHex) {
  std::optional<std::vector<uint8_t>> keyBytes = hexDecode(keyHex);
  crypto::PublicKey key{};
  if (!keyBytes || keyBytes->size() != key.size())
    return fail("bad key");
  std::copy(keyBytes->begin(), keyBytes->end(), key.begin());
  SORN_ASSIGN(std::string bytes, platform::readFile(file));
  return std::pair{key, std::move(bytes)};
}

int manifestCheck(const std::string& file, const std::string& keyHex, int runs) {
  Result<std::pair<crypto::PublicKey, std::string>> input = manifestInput(file, keyHex);
  if (!input)
    return failWith(input.error());
  const crypto::PublicKey& key = input->first;
  const std::string* bytes = &input->second;
  std::vector<double> ms;
  size_t files = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    // Read through the launcher's own path, as from a response that has the whole body.
    size_t at = 0;
    auto read = [&](std::span<uint8_t> buf) -> Result<size_t> {
      size_t n = std::min(buf.size(), bytes->size() - at);
      std::memcpy(buf.data(), bytes->data() + at, n);
      at += n;
      return n;
    };
    Result<release::launcherManifest> m = release::decodeSignedLauncherManifest(read, key);
    if (!m)
      return failWith(m.error());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    files = m->files().size();
  }
  const double first = ms.front();  // the process's first parse makes its parser's buffers
  std::sort(ms.begin(), ms.end());
  std::printf(
      "files %zu bytes %zu\nfirst_ms %.2f\nbest_ms %.2f\nmedian_ms %.2f\npeak_rss_kib %ld\n", files,
      bytes->size(), first, ms.front(), ms[ms.size() / 2], peakRssKiB());
  return 0;
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int manifestPhases(const std::string& file, const std::string& keyHex, int runs) {
  Result<std::pair<crypto::PublicKey, std::string>> input = manifestInput(file, keyHex);
  if (!input)
    return failWith(input.error());
  const crypto::PublicKey& key = input->first;
  const std::string* bytes = &input->second;
  const char* names[] = {"parse", "read", "validate", "signed_bytes", "ed25519"};
  std::vector<double> best(5, 1e9);
  for (int i = 0; i < runs; ++i) {
    double t0 = threadCpuSeconds();
    Result<json::FirstValue> first = json::parseFirst(*bytes);
    double t1 = threadCpuSeconds();
    if (!first)
      return failWith(first.error());
    Result<release::launcherManifest> m = release::readLauncherManifestJson(first->doc.root());
    double t2 = threadCpuSeconds();
    if (!m)
      return failWith(m.error());
    Result<void> valid = release::validateLauncherManifest(*m);
    double t3 = threadCpuSeconds();
    if (!valid)
      return failWith(valid.error());
    std::string signedBytes = release::launcherManifestBytes(*m);
    double t4 = threadCpuSeconds();
    std::optional<std::vector<uint8_t>> value = hexDecode(m->Signature.Value);
    crypto::Signature sig{};
    std::copy(value->begin(), value->end(), sig.begin());
    bool ok = crypto::ed25519Verify(key, crypto::bytesOf(signedBytes), sig);
    double t5 = threadCpuSeconds();
    if (!ok)
      return failWith(Error("signature does not verify"));
    double t[] = {t0, t1, t2, t3, t4, t5};
    for (int k = 0; k < 5; ++k)
      best[size_t(k)] = std::min(best[size_t(k)], (t[k + 1] - t[k]) * 1000);
  }
  for (int k = 0; k < 5; ++k)
    std::printf("%s_ms %.2f\n", names[k], best[size_t(k)]);
  return 0;
}

// Deterministic pseudo-random numbers (xorshift64).
struct Rng {
  uint64_t x;
  uint64_t next() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  }
};

enum class Kind { Text, Structured, Media, Padding };

// Content of one kind, like the files of a game client: scripts and tables (text), meshes and
// animations (records of small numbers with noise), textures and sound already compressed
// (noise), and sparse padding.
std::string makeContent(Kind kind, size_t size, Rng& rng) {
  static const std::vector<std::string> words = [] {
    Rng r{0x9e3779b97f4a7c15};
    std::vector<std::string> w(4096);
    for (std::string& s : w)
      for (size_t i = 0, n = 2 + r.next() % 10; i < n; ++i)
        s += static_cast<char>('a' + r.next() % 26);
    return w;
  }();
  std::string out;
  out.reserve(size + 64);
  switch (kind) {
    case Kind::Text:
      while (out.size() < size) {
        for (int i = 0, n = 4 + static_cast<int>(rng.next() % 12); i < n; ++i)
          out += words[rng.next() % 2048 + (rng.next() % 4 == 0 ? 2048 : 0)] + ' ';
        out += std::to_string(rng.next() % 10000) + "\n";
      }
      break;
    case Kind::Structured: {
      int32_t v[8] = {};
      while (out.size() < size) {
        for (int32_t& c : v) {
          c += static_cast<int32_t>(rng.next() % 33) - 16;
          out.append(reinterpret_cast<const char*>(&c), sizeof c);
        }
        uint64_t noise = rng.next();
        out.append(reinterpret_cast<const char*>(&noise), 2);
      }
      break;
    }
    case Kind::Media:
      while (out.size() < size) {
        uint64_t r = rng.next();
        out.append(reinterpret_cast<const char*>(&r), sizeof r);
      }
      break;
    case Kind::Padding:
      out.assign(size, '\0');
      for (size_t i = 0; i < size; i += 4096 + rng.next() % 8192)
        out[i] = static_cast<char>(rng.next());
      break;
  }
  out.resize(size);
  return out;
}

int client(long mib, const std::string& dir) {
  Rng rng{0x2545f4914f6cdd1d ^ static_cast<uint64_t>(mib)};
  const int64_t total = static_cast<int64_t>(mib) << 20;
  int64_t written = 0;
  int n = 0;
  auto add = [&](const std::string& rel, Kind kind, size_t size) -> bool {
    std::string path = dir + "/" + rel;
    if (!platform::makeDirs(platform::dirName(path)))
      return false;
    std::string bytes = makeContent(kind, size, rng);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    written += static_cast<int64_t>(size);
    ++n;
    return out.good();
  };
  if (!add("game", Kind::Structured, 6 << 20))
    return 1;
  // A fifth in two big archives, one of media and one of structured data.
  if (!add("data/world.pak", Kind::Structured, static_cast<size_t>(total / 10)) ||
      !add("data/music.pak", Kind::Media, static_cast<size_t>(total / 10)))
    return 1;
  // Then a fifth of medium files and the rest in small ones, kinds in turn.
  const Kind kinds[] = {Kind::Text,  Kind::Structured, Kind::Media,      Kind::Text,
                        Kind::Media, Kind::Structured, Kind::Padding,    Kind::Text,
                        Kind::Media, Kind::Structured, Kind::Structured, Kind::Media};
  const int64_t mediumEnd = written + total / 5;
  for (int i = 0; written < mediumEnd; ++i) {
    size_t size = static_cast<size_t>((1 << 20) + rng.next() % (15 << 20));
    if (!add("data/medium/m" + std::to_string(i) + ".bin", kinds[i % 12], size))
      return 1;
  }
  for (int i = 0; written < total; ++i) {
    size_t size = static_cast<size_t>(512 + rng.next() % (192 << 10));
    std::string rel = "data/d" + std::to_string(i % 37) + "/f" + std::to_string(i) + ".dat";
    if (!add(rel, kinds[i % 12], size))
      return 1;
  }
  if (!add("defaults/kelv.ini", Kind::Text, 300))
    return 1;
  std::printf("files %d\nbytes %lld\n", n, static_cast<long long>(written));
  return 0;
}

void listFiles(const std::string& dir, std::vector<std::string>& out) {
  Result<std::vector<std::string>> names = platform::listDir(dir);
  if (!names)
    return;
  for (const std::string& name : *names) {
    std::string path = dir + "/" + name;
    Result<platform::FileInfo> info = platform::stat(path);
    if (info && info->kind == platform::FileKind::Directory)
      listFiles(path, out);
    else if (info && info->kind == platform::FileKind::File)
      out.push_back(path);
  }
}

int levels(const std::string& dir, int from, int to) {
  std::vector<std::string> paths;
  listFiles(dir, paths);
  std::sort(paths.begin(), paths.end());
  int64_t total = 0;
  for (const std::string& p : paths)
    if (Result<platform::FileInfo> info = platform::stat(p))
      total += info->size;
  for (const std::string& p : paths)  // warm the page cache
    (void)release::hashFile(p);
  std::printf("files %zu bytes %lld\n", paths.size(), static_cast<long long>(total));
  for (int level = from; level <= to; ++level) {
    int64_t packed = 0;
    const double start = threadCpuSeconds();
    for (const std::string& p : paths) {
      // The publisher's own encoder, file to file, with the file's size pledged.
      Result<release::FileHash> z = release::encodeLauncherContent(
          p, "/dev/null", release::ContentEncoding{.level = level, .windowLog = 23});
      Result<platform::FileInfo> info = platform::stat(p);
      if (!z || !info)
        return failWith(!z ? z.error() : info.error());
      packed += std::min(z->size, info->size);  // the publisher keeps a file raw otherwise
    }
    const double cpu = threadCpuSeconds() - start;
    std::printf("level %d cpu_mb_per_s %.1f ratio %.3f\n", level,
                static_cast<double>(total) / 1e6 / cpu,
                static_cast<double>(total) / static_cast<double>(packed));
    std::fflush(stdout);
  }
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
  if (a.size() == 4 && a[0] == "manifest-phases")
    return manifestPhases(a[1], a[2], std::stoi(a[3]));
  if (a.size() == 3 && a[0] == "client")
    return client(std::stol(a[1]), a[2]);
  if (a.size() == 4 && a[0] == "levels")
    return levels(a[1], std::stoi(a[2]), std::stoi(a[3]));
  std::fprintf(stderr, "usage: see the comment at the top of bench/release_bench.cpp\n");
  return 2;
}
