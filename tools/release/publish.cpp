// publish: a client folder becomes a signed, content-addressed release tree that any static
// file server can host as it is.

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/files.h"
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

// Regular files below `root` as "/"-separated relative paths; links to files count as files.
Result<void> walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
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
    out.push_back(childRel);
  }
  return {};
}

Result<std::string> randomName(std::string_view suffix) {
  std::array<uint8_t, 8> r;
  SORN_TRY(crypto::randomBytes(r));
  return fmt::format(".publish-{}{}", hexEncode(r), suffix);
}

// An existing payload of the right size is the same content: its name is its digest.
bool alreadyPublished(const std::string& path, int64_t size) {
  Result<platform::FileInfo> info = platform::stat(path);
  return info && info->kind == platform::FileKind::File && info->size == size;
}

struct Counts {
  int written = 0;
  int reused = 0;
};

// Copies `from` to a temporary name in `dir`, hashing as it goes.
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

// Publishes one file's payload and gives its manifest entry. Payloads reach their names only
// whole and checked, so an interrupted publish leaves at most a ".publish-" temporary.
Result<launcherFile> publishFile(const std::string& source, const std::string& path,
                                 const std::string& payloads, Counts& counts) {
  const std::string changed = fmt::format("{} changed while it was being published", source);
  SORN_ASSIGN(release::FileHash original, release::hashFile(source));
  launcherFile f;
  f.Path = path;
  f.Size = original.size;
  f.SHA256 = original.sha256;

  auto place = [&](const std::string& tmp, const std::string& final, int64_t size) -> Result<void> {
    if (alreadyPublished(final, size)) {
      ++counts.reused;
      return platform::removeFile(tmp);
    }
    ++counts.written;
    return platform::renameReplace(tmp, final);
  };

  if (original.size > 0) {
    SORN_ASSIGN(std::string name, randomName(".zst"));
    std::string tmp = platform::joinPath(payloads, name);
    Result<release::FileHash> encoded = release::encodeLauncherContent(source, tmp);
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
      f.Download = {"zstd", release::launcherPayloadPath("zstd", encoded->sha256), encoded->size,
                    encoded->sha256};
      SORN_TRY(place(tmp, platform::joinPath(payloads, encoded->sha256 + ".zst"), encoded->size));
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
  SORN_TRY(place(tmp, platform::joinPath(payloads, f.SHA256 + ".raw"), f.Size));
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

// Runs the manifest rules on the paths alone, before any payload is written, so a refused
// folder leaves the release untouched.
Result<void> checkPaths(const PublishOptions& options, const std::vector<std::string>& files,
                        const std::vector<std::string>& defaults) {
  launcherManifest m = emptyManifest(options);
  const std::string zero(64, '0');
  auto placeholder = [&](const std::string& path) {
    return launcherFile{path, 0, zero, {"raw", release::launcherPayloadPath("raw", zero), 0, zero}};
  };
  for (const std::string& p : files)
    m.Files->push_back(placeholder(p));
  for (const std::string& p : defaults)
    m.Defaults->push_back(placeholder(p));
  return release::validateLauncherManifest(m);
}

bool inside(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder.ends_with('/') ? folder : folder + "/");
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

  std::vector<std::string> all;
  SORN_TRY(walk(client, "", all));
  std::sort(all.begin(), all.end());
  std::vector<std::string> files, defaults;
  for (std::string& p : all)
    (p.starts_with(kDefaultsFolder) ? defaults : files).push_back(p);
  SORN_TRY(checkPaths(options, files, defaults));
  if (!std::binary_search(files.begin(), files.end(), std::string(release::kExecutable)))
    return fail(
        fmt::format("{} has no game executable \"{}\"", options.client, release::kExecutable));

  std::string payloads = platform::joinPath(out, "files/payloads");
  SORN_TRY(platform::makeDirs(payloads));
  launcherManifest m = emptyManifest(options);
  Counts counts;
  for (const std::string& p : files) {
    SORN_ASSIGN(launcherFile f, publishFile(platform::nativeJoin(client, p), p, payloads, counts));
    m.Files->push_back(std::move(f));
  }
  for (const std::string& p : defaults) {
    SORN_ASSIGN(launcherFile f, publishFile(platform::nativeJoin(client, p), p, payloads, counts));
    m.Defaults->push_back(std::move(f));
  }
  SORN_TRY(platform::syncDirectory(payloads));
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
      "published version {} to {}: {} files, {} defaults; {} payloads written, {} reused; "
      "signed with key {}\n",
      m.Version, options.out, m.Files->size(), m.Defaults->size(), counts.written, counts.reused,
      m.Signature.KeyID);
}

}  // namespace sorn::releasetool
