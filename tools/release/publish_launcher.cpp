// publish-launcher: a launcher and its updater become the signed self-update release under
// RELEASE/self-update, beside any game release in the same tree.

#include <fmt/format.h>

#include <array>
#include <memory>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/files.h"
#include "release/commands.h"
#include "selfupdate/files.h"
#include "selfupdate/records.h"

namespace sorn::releasetool {

namespace {

// Copies `source` (at most `limit` bytes) under RELEASE/self-update/files/<sha256>/<name>;
// the copy is what gets hashed, so a file changed meanwhile cannot be published under another
// file's digest.
Result<selfupdate::File> publishFile(const std::string& release, const std::string& source,
                                     std::string_view name, int64_t limit) {
  const std::string filesDir = platform::joinPath(release, "self-update/files");
  SORN_TRY(platform::makeDirs(filesDir));
  std::array<uint8_t, 8> r;
  SORN_TRY(crypto::randomBytes(r));
  const std::string temp = platform::joinPath(filesDir, ".publish-" + hexEncode(r));
  auto copied = [&]() -> Result<selfupdate::FileDigest> {
    SORN_ASSIGN(platform::File in, platform::File::open(source, platform::File::Mode::Read));
    SORN_ASSIGN(platform::File out,
                platform::File::open(temp, platform::File::Mode::CreateTruncate));
    std::vector<uint8_t> buf(1024 * 1024);
    crypto::Sha256 hash;
    selfupdate::FileDigest digest;
    for (;;) {
      SORN_ASSIGN(size_t n, in.read(buf));
      if (n == 0)
        break;
      digest.size += int64_t(n);
      if (digest.size > limit)
        return fail(
            fmt::format("{}: {} grew above {} bytes while it was copied", source, name, limit));
      hash.update(std::span<const uint8_t>(buf.data(), n));
      SORN_TRY(out.writeAll(std::span<const uint8_t>(buf.data(), n)));
    }
    SORN_TRY(out.sync());
    SORN_TRY(out.close());
    digest.sha256 = hash.finishHex();
    return digest;
  }();
  if (!copied) {
    (void)platform::removeFile(temp);
    return fail(std::move(copied).error());
  }
  selfupdate::File file{"self-update/files/" + copied->sha256 + "/" + std::string(name),
                        copied->size, copied->sha256};
  const std::string target = platform::nativeJoin(release, file.Path);
  // An earlier publish placed this content already, unless the file there was damaged since:
  // it is reused only when its own digest still says so.
  if (auto there = selfupdate::HashFile(target);
      there && there->size == file.Size && there->sha256 == file.SHA256) {
    (void)platform::removeFile(temp);
    return file;
  }
  auto placed = platform::makeDirs(platform::dirName(target));
  if (placed)
    placed = platform::renameReplace(temp, target);
  if (!placed) {
    (void)platform::removeFile(temp);
    return fail(std::move(placed).error());
  }
  SORN_TRY(platform::syncDirectory(platform::dirName(target)));
  return file;
}

}  // namespace

Result<std::string> publishLauncher(const PublishLauncherOptions& options) {
  if (!selfupdate::ValidVersion(options.version))
    return fail(fmt::format("version \"{}\" is not YYYYMMDD-hhmmss naming a real date and time",
                            options.version));
  SORN_ASSIGN(KeyFile key, readKeyFile(options.keyFile));

  selfupdate::Manifest m;
  m.Schema = selfupdate::kManifestSchema;
  m.Kind = std::string(selfupdate::kManifestKind);
  m.Channel = std::string(selfupdate::kManifestChannel);
  m.Version = options.version;
  m.UpdaterProtocol = selfupdate::kUpdaterProtocol;
  // Both sizes are checked before anything is written.
  for (auto [path, limit] : {std::pair{options.launcher, selfupdate::kLauncherSizeLimit},
                             std::pair{options.updater, selfupdate::kUpdaterSizeLimit}}) {
    SORN_ASSIGN(platform::FileInfo info, platform::stat(path));
    if (info.kind != platform::FileKind::File)
      return fail(fmt::format("{}: not a regular file", path));
    if (info.size <= 0 || info.size > limit)
      return fail(fmt::format("{}: {} bytes; it must have 1 to {} bytes", path, info.size, limit));
  }
  SORN_ASSIGN(m.Launcher, publishFile(options.out, options.launcher, selfupdate::kLauncherFileName,
                                      selfupdate::kLauncherSizeLimit));
  SORN_ASSIGN(m.Updater, publishFile(options.out, options.updater, selfupdate::kUpdaterFileName,
                                     selfupdate::kUpdaterSizeLimit));
  SORN_TRY(selfupdate::SignManifest(key.secret, m));
  SORN_TRY(selfupdate::ValidateManifest(key.publicKey, m));

  json::Writer w(json::Writer::Style::Indented);
  selfupdate::encodeJSON(w, m);
  // Last: until the manifest names them, the new files are never fetched.
  SORN_TRY(platform::writeFileAtomic(platform::joinPath(options.out, "self-update/manifest.json"),
                                     w.str() + "\n", ".publish-new"));
  return fmt::format(
      "published launcher version {}: Sorn-MMO.exe {} bytes sha256 {}, LauncherUpdater.exe {} "
      "bytes sha256 {}, key {}\n",
      m.Version, m.Launcher.Size, m.Launcher.SHA256, m.Updater.Size, m.Updater.SHA256,
      m.Signature.KeyID);
}

Result<std::string> verifySelfUpdate(const std::string& release, const crypto::PublicKey& key) {
  SORN_ASSIGN(std::string bytes,
              platform::readFile(platform::joinPath(release, "self-update/manifest.json")));
  SORN_ASSIGN(json::Document doc, json::parse(bytes));
  selfupdate::Manifest m;
  SORN_TRY(selfupdate::decodeJSON(doc.root(), m));
  SORN_TRY(selfupdate::ValidateManifest(key, m));
  for (const selfupdate::File* f : {&m.Launcher, &m.Updater})
    SORN_TRY(selfupdate::VerifyFile(platform::nativeJoin(release, f->Path), *f));
  return fmt::format(
      "ok: launcher version {}: Sorn-MMO.exe ({} bytes) and LauncherUpdater.exe ({} bytes) "
      "verified, key {}\n",
      m.Version, m.Launcher.Size, m.Updater.Size, m.Signature.KeyID);
}

}  // namespace sorn::releasetool
