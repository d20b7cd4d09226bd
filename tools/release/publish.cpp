// publish: a client folder becomes a signed, content-addressed release tree that any static
// file server can host as it is.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/files.h"
#include "release/client_paths.h"
#include "release/commands.h"
#include "release/content.h"
#include "release/game_client.h"
#include "release/manifest.h"
#include "release/signature.h"

namespace sorn::releasetool {

namespace {

using release::launcherFile;
using release::launcherManifest;

constexpr std::string_view kDefaultsFolder = "defaults/";
// Files this large are compressed one at a time by every worker together; the rest go one file
// per worker. A fixed size, so the payloads do not depend on the machine.
constexpr int64_t kSharedFileBytes = int64_t{64} << 20;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

struct ClientFile {
  std::string path;  // "/"-separated, relative to the client folder
  int64_t size = 0;
};

// Regular files below `root`; links to files count as files.
Result<void> walk(const std::string& root, const std::string& rel, std::vector<ClientFile>& out) {
  std::string dir = rel.empty() ? root : platform::nativeJoin(root, rel);
  SORN_ASSIGN(std::vector<std::string> names, platform::listDir(dir));
  for (const std::string& name : names) {
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    std::string child = platform::nativeJoin(root, childRel);
    // Manifest texts are UTF-8; any other name would be rewritten and no longer verify.
    if (!validUtf8(name))
      return fail(fmt::format("{}: file name is not UTF-8", child));
    SORN_ASSIGN(platform::FileInfo info, platform::stat(child, platform::Follow::NoLinks));
    if (info.kind == platform::FileKind::Directory) {
      SORN_TRY(walk(root, childRel, out));
      continue;
    }
    if (info.kind == platform::FileKind::Symlink) {
      SORN_ASSIGN(info, platform::stat(child, platform::Follow::Links));
    }
    if (info.kind != platform::FileKind::File)
      return fail(fmt::format("{}: only regular files can be published", child));
    out.push_back({childRel, info.size});
  }
  return {};
}

Result<std::string> randomName(std::string_view suffix) {
  std::array<uint8_t, 8> r;
  SORN_TRY(crypto::randomBytes(r));
  return fmt::format(".publish-{}{}", hexEncode(r), suffix);
}

// What publishing did with the payloads, counted across workers.
struct Counts {
  std::atomic<int> written{0};
  std::atomic<int> reused{0};    // already there, digest checked
  std::atomic<int> replaced{0};  // already there but damaged
  std::atomic<int64_t> bytesRead{0};
  std::atomic<size_t> filesDone{0};
};

// Copies `from` to `to`, hashing as it goes; the copy reaches the disk before it gets a name.
Result<release::FileHash> copyHashed(const std::string& from, const std::string& to) {
  SORN_ASSIGN(platform::File in, platform::File::open(from, platform::File::Mode::Read));
  SORN_ASSIGN(platform::File out, platform::File::open(to, platform::File::Mode::CreateTruncate));
  constexpr size_t kBuffer = 1024 * 1024;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kBuffer]);
  crypto::Sha256 hash;
  int64_t size = 0;
  while (true) {
    SORN_ASSIGN(size_t n, in.read(std::span<uint8_t>(buf.get(), kBuffer)));
    if (n == 0)
      break;
    std::span<const uint8_t> chunk(buf.get(), n);
    hash.update(chunk);
    SORN_TRY(out.writeAll(chunk));
    size += static_cast<int64_t>(n);
  }
  SORN_TRY(out.sync());
  SORN_TRY(out.close());
  return release::FileHash{size, hash.finishHex()};
}

// Gives the flushed, checked temporary payload `tmp` its content-addressed name. A payload
// already there is kept only when its own digest says it is this content.
Result<void> place(const std::string& tmp, const std::string& final, int64_t size,
                   const std::string& sha256, Counts& counts) {
  if (platform::exists(final)) {
    Result<release::FileHash> there = release::hashFile(final);
    if (there && there->size == size && there->sha256 == sha256) {
      ++counts.reused;
      return platform::removeFile(tmp);
    }
    ++counts.replaced;
  } else {
    ++counts.written;
  }
  return platform::renameReplace(tmp, final);
}

// Publishes one file's payload and gives its manifest entry. Payloads reach their names only
// whole, flushed and checked, so an interrupted publish leaves at most a ".publish-" temporary.
Result<launcherFile> publishFile(const std::string& source, const std::string& path,
                                 const std::string& payloads,
                                 const release::ContentEncoding& encoding, Counts& counts) {
  const std::string changed = fmt::format("{} changed while it was being published", source);
  SORN_ASSIGN(release::FileHash original, release::hashFile(source));
  launcherFile f;
  f.Path = path;
  f.Size = original.size;
  f.SHA256 = original.sha256;

  if (original.size > 0) {
    SORN_ASSIGN(std::string name, randomName(".zst"));
    std::string tmp = platform::joinPath(payloads, name);
    auto onRead = [&counts](int64_t n) { counts.bytesRead += n; };
    Result<release::FileHash> encoded =
        release::encodeLauncherContent(source, tmp, encoding, onRead);
    if (!encoded) {
      (void)platform::removeFile(tmp);
      return fail(Error::wrap(fmt::format("compress {}", source), std::move(encoded).error()));
    }
    if (encoded->size < original.size) {
      // Decode what was written, as the launcher will: same window limit, same checks.
      Result<release::FileHash> decoded =
          release::hashLauncherContent(Context::background(), tmp, original.size);
      if (!decoded || decoded->size != original.size || decoded->sha256 != original.sha256) {
        (void)platform::removeFile(tmp);
        if (!decoded)
          return fail(Error::wrap(fmt::format("decode {}", path), std::move(decoded).error()));
        return fail(changed);
      }
      if (Result<void> synced = platform::syncFile(tmp); !synced) {
        (void)platform::removeFile(tmp);
        return fail(std::move(synced).error());
      }
      f.Download = {"zstd", release::launcherPayloadPath("zstd", encoded->sha256), encoded->size,
                    encoded->sha256};
      SORN_TRY(place(tmp, platform::joinPath(payloads, encoded->sha256 + ".zst"), encoded->size,
                     encoded->sha256, counts));
      return f;
    }
    SORN_TRY(platform::removeFile(tmp));
  }

  // Not smaller compressed (always so for an empty file): the payload is the file itself.
  SORN_ASSIGN(std::string name, randomName(".raw"));
  std::string tmp = platform::joinPath(payloads, name);
  Result<release::FileHash> copied = copyHashed(source, tmp);
  if (!copied || copied->size != original.size || copied->sha256 != original.sha256) {
    (void)platform::removeFile(tmp);
    if (!copied)
      return fail(std::move(copied).error());
    return fail(changed);
  }
  f.Download = {"raw", release::launcherPayloadPath("raw", f.SHA256), f.Size, f.SHA256};
  SORN_TRY(place(tmp, platform::joinPath(payloads, f.SHA256 + ".raw"), f.Size, f.SHA256, counts));
  return f;
}

launcherManifest emptyManifest(const PublishOptions& options) {
  launcherManifest m;
  m.Schema = release::kManifestSchema;
  m.DownloadProfile = std::string(release::kDownloadProfile);
  m.Channel = options.channel;
  m.Version = options.version;
  m.Executable = std::string(release::kExecutable);
  m.LaunchArgs = std::vector<std::string>{std::string(game::kLaunchArgument)};
  m.Files.emplace();
  m.Defaults.emplace();
  return m;
}

// Runs the manifest rules and the publisher's own on the paths alone, before any payload is
// written, so a refused folder leaves the release untouched.
Result<void> checkPaths(const PublishOptions& options, const std::vector<ClientFile>& files,
                        const std::vector<ClientFile>& defaults) {
  launcherManifest m = emptyManifest(options);
  const std::string zero(64, '0');
  auto placeholder = [&](const ClientFile& c) {
    return launcherFile{
        c.path, 0, zero, {"raw", release::launcherPayloadPath("raw", zero), 0, zero}};
  };
  for (const ClientFile& c : files)
    m.Files->push_back(placeholder(c));
  for (const ClientFile& c : defaults)
    m.Defaults->push_back(placeholder(c));
  SORN_TRY(release::validateLauncherManifest(m));
  for (const auto* list : {&files, &defaults})
    for (const ClientFile& c : *list)
      SORN_TRY(checkClientPath(c.path));
  return {};
}

bool inside(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder.ends_with('/') ? folder : folder + "/");
}

// One file of the release in the order of work, with the place of its entry in the manifest.
struct Task {
  const ClientFile* file;
  launcherFile* entry;
};

// Compresses every task: the largest first, each by all workers together; then the rest with
// one file per worker, largest first so that no big file is left for the end. The calling
// thread reports progress meanwhile. The first failure stops the others after their file.
Result<void> publishAll(std::vector<Task> tasks, const std::string& client,
                        const std::string& payloads, const PublishOptions& options,
                        Counts& counts) {
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task& a, const Task& b) { return a.file->size > b.file->size; });
  const size_t shared = static_cast<size_t>(
      std::find_if(tasks.begin(), tasks.end(),
                   [](const Task& t) { return t.file->size < kSharedFileBytes; }) -
      tasks.begin());
  const unsigned jobs =
      options.jobs > 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  int64_t totalBytes = 0;
  for (const Task& t : tasks)
    totalBytes += t.file->size;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> firstError;
  std::atomic<size_t> next{0};
  unsigned running = 0;
  auto work = [&](int zstdWorkers, size_t end) {
    release::ContentEncoding encoding{.level = options.level, .workers = zstdWorkers};
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (firstError)
          return;
      }
      size_t i = next++;
      if (i >= end)
        return;
      const Task& t = tasks[i];
      Result<launcherFile> f = publishFile(platform::nativeJoin(client, t.file->path), t.file->path,
                                           payloads, encoding, counts);
      if (!f) {
        std::lock_guard lock(mu);
        if (!firstError)
          firstError = std::move(f).error();
        return;
      }
      *t.entry = std::move(*f);
      ++counts.filesDone;
    }
  };
  auto report = [&] {
    if (options.progress)
      options.progress(
          PublishProgress{counts.filesDone, tasks.size(), counts.bytesRead, totalBytes});
  };
  // Runs `count` threads of `fn` to their end, reporting progress while they run.
  auto runThreads = [&](unsigned count, const std::function<void()>& fn) -> Result<void> {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu);
      running = count;
    }
    for (unsigned k = 0; k < count; ++k)
      threads.emplace_back([&] {
        fn();
        std::lock_guard lock(mu);
        --running;
        cv.notify_all();
      });
    {
      std::unique_lock lock(mu);
      while (!cv.wait_for(lock, kProgressInterval, [&] { return running == 0; })) {
        lock.unlock();
        report();
        lock.lock();
      }
    }
    for (std::thread& t : threads)
      t.join();
    if (firstError)
      return fail(*firstError);
    return {};
  };

  SORN_TRY(runThreads(1, [&] { work(static_cast<int>(jobs), shared); }));
  next = shared;
  SORN_TRY(runThreads(jobs, [&] { work(0, tasks.size()); }));
  report();
  return {};
}

}  // namespace

Result<std::string> publish(const PublishOptions& options) {
  if (options.version.empty())
    return fail("--version must not be empty");
  if (!validUtf8(options.version) || !validUtf8(options.channel))
    return fail("--version and --channel must be UTF-8 text");
  SORN_ASSIGN(KeyFile key, readKeyFile(options.keyFile));
  SORN_ASSIGN(std::string client, platform::absolutePath(options.client));
  SORN_ASSIGN(std::string out, platform::absolutePath(options.out));
  if (inside(out, client) || inside(client, out))
    return fail("the release folder and the client folder must not contain each other");

  std::vector<ClientFile> all;
  SORN_TRY(walk(client, "", all));
  std::sort(all.begin(), all.end(),
            [](const ClientFile& a, const ClientFile& b) { return a.path < b.path; });
  std::vector<ClientFile> files, defaults;
  for (ClientFile& c : all)
    (c.path.starts_with(kDefaultsFolder) ? defaults : files).push_back(std::move(c));
  SORN_TRY(checkPaths(options, files, defaults));
  if (std::none_of(files.begin(), files.end(),
                   [](const ClientFile& c) { return c.path == release::kExecutable; }))
    return fail(
        fmt::format("{} has no game executable \"{}\"", options.client, release::kExecutable));

  const std::string filesDir = platform::joinPath(out, "files");
  const std::string payloads = platform::joinPath(filesDir, "payloads");
  SORN_TRY(platform::makeDirs(payloads));
  launcherManifest m = emptyManifest(options);
  m.Files->resize(files.size());
  m.Defaults->resize(defaults.size());
  std::vector<Task> tasks;
  for (size_t i = 0; i < files.size(); ++i)
    tasks.push_back({&files[i], &(*m.Files)[i]});
  for (size_t i = 0; i < defaults.size(); ++i)
    tasks.push_back({&defaults[i], &(*m.Defaults)[i]});
  Counts counts;
  SORN_TRY(publishAll(std::move(tasks), client, payloads, options, counts));
  // The payloads' names, and the folders makeDirs may have made, are durable before the
  // manifest that names them.
  for (const std::string& dir : {payloads, filesDir, out, platform::dirName(out)})
    SORN_TRY(platform::syncDirectory(dir));
  SORN_TRY(release::validateLauncherManifest(m));
  SORN_TRY(release::signLauncherManifest(key.secret, m));

  // The manifest goes last: until it is renamed into place the old release stays whole.
  json::Writer w(json::Writer::Style::Indented);
  release::writeLauncherManifestJson(w, m);
  std::string bytes = w.take() + "\n";
  if (bytes.size() > release::kManifestLimit)
    return fail(fmt::format("the manifest would be {} bytes; the launcher reads at most {}",
                            bytes.size(), release::kManifestLimit));
  // Checked as the launcher will read it: the written document, not the record in memory.
  SORN_ASSIGN(launcherManifest written, release::decodeLauncherManifest(bytes));
  SORN_TRY(release::verifyLauncherContentSignature(key.publicKey, written));
  SORN_TRY(platform::writeFileAtomic(platform::joinPath(out, "manifest.json"), bytes, ".new"));

  return fmt::format(
      "published version {} to {}: {} files, {} defaults; {} payloads written, {} reused, {} "
      "damaged ones replaced; zstd level {}; signed with key {}\n",
      m.Version, options.out, m.Files->size(), m.Defaults->size(), counts.written.load(),
      counts.reused.load(), counts.replaced.load(), options.level, m.Signature.KeyID);
}

}  // namespace sorn::releasetool
