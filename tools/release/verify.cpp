// verify: a published tree checked the way the launcher will use it, payload by payload.

#include <fmt/format.h>

#include "base/text.h"
#include "platform/files.h"
#include "release/commands.h"
#include "release/content.h"
#include "release/manifest.h"
#include "release/signature.h"

namespace sorn::releasetool {

namespace {

Result<void> checkPayload(const std::string& release, const release::launcherFile& f) {
  std::string payload = platform::nativeJoin(platform::joinPath(release, "files"), f.Download.Path);
  SORN_ASSIGN(release::FileHash got, release::hashFile(payload));
  if (got.size != f.Download.Size || got.sha256 != f.Download.SHA256)
    return fail(fmt::format("payload sha256/size verification failed: {}", f.Path));
  if (f.Download.Encoding != "zstd")
    return {};
  Result<release::FileHash> decoded =
      release::hashLauncherContent(Context::background(), payload, f.Size);
  if (!decoded)
    return fail(Error::wrap(fmt::format("decode {}", f.Path), std::move(decoded).error()));
  if (decoded->size != f.Size || decoded->sha256 != f.SHA256)
    return fail(fmt::format("decoded content sha256/size verification failed: {}", f.Path));
  return {};
}

}  // namespace

Result<std::string> verify(const std::string& release, const std::string& publicKeyHex) {
  std::optional<std::vector<uint8_t>> keyBytes = hexDecode(publicKeyHex);
  crypto::PublicKey key;
  if (!keyBytes || keyBytes->size() != key.size())
    return fail("--public-key-hex must be 64 hexadecimal digits");
  std::copy(keyBytes->begin(), keyBytes->end(), key.begin());

  // A tree may hold a game release, a self-update release, or both.
  const bool selfUpdate =
      platform::exists(platform::joinPath(release, "self-update/manifest.json"));
  if (selfUpdate && !platform::exists(platform::joinPath(release, "manifest.json")))
    return verifySelfUpdate(release, key);

  SORN_ASSIGN(std::string bytes, platform::readFile(platform::joinPath(release, "manifest.json")));
  SORN_ASSIGN(release::launcherManifest m, release::decodeLauncherManifest(bytes));
  SORN_TRY(release::verifyLauncherContentSignature(key, m));

  int64_t payloadBytes = 0, installedBytes = 0;
  for (const auto* list : {&m.files(), &m.defaults()}) {
    for (const release::launcherFile& f : *list) {
      SORN_TRY(checkPayload(release, f));
      payloadBytes += f.Download.Size;
      installedBytes += f.Size;
    }
  }
  std::string report = fmt::format(
      "ok: version {} channel \"{}\": {} files and {} defaults verified ({} payload bytes, {} "
      "installed bytes), key {}\n",
      m.Version, m.Channel, m.files().size(), m.defaults().size(), payloadBytes, installedBytes,
      m.Signature.KeyID);
  if (selfUpdate) {
    SORN_ASSIGN(std::string launcher, verifySelfUpdate(release, key));
    report += launcher;
  }
  return report;
}

}  // namespace sorn::releasetool
