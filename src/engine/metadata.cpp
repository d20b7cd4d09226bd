#include "engine/metadata.h"

#include "base/text.h"
#include "engine/fileops.h"
#include "platform/files.h"
#include "release/signature.h"

namespace sorn::engine {

std::string launcherControlPath(std::string_view root,
                                std::initializer_list<std::string_view> names) {
  std::string path = platform::joinPath(root, kLauncherMetadataDir);
  for (auto name : names)
    path = platform::joinPath(path, name);
  return path;
}

Result<void> decodeJSON(json::Element e, launcherStateFile& out) {
  return json::readObject(
      e,
      {
          {"version", [&](json::Element v) { return json::readString(v, out.Version); }},
          {"endpoint", [&](json::Element v) { return json::readString(v, out.Endpoint); }},
          {"manifestSignature",
           [&](json::Element v) { return json::readString(v, out.ManifestSignature); }},
          {"managedFiles",
           [&](json::Element v) -> Result<void> {
             std::optional<std::vector<std::string>> paths;
             SORN_TRY(json::readStringList(v, paths));
             out.ManagedFiles = paths ? std::move(*paths) : std::vector<std::string>{};
             return {};
           }},
          {"updatedAt",
           [&](json::Element v) -> Result<void> {
             std::string text;
             SORN_TRY(json::readString(v, text));
             if (v.is_null())
               return {};
             SORN_ASSIGN(out.UpdatedAt, parseRfc3339(text));
             return {};
           }},
          {"transactionId",
           [&](json::Element v) { return json::readString(v, out.TransactionID); }},
      },
      json::UnknownKeys::Ignore);
}

void encodeJSON(json::Writer& w, const launcherStateFile& s) {
  w.beginObject();
  w.field("version", s.Version);
  w.field("endpoint", s.Endpoint);
  if (!s.ManifestSignature.empty())
    w.field("manifestSignature", s.ManifestSignature);
  w.key("managedFiles");
  w.beginArray();
  for (const auto& path : s.ManagedFiles)
    w.string(path);
  w.endArray();
  w.field("updatedAt", formatRfc3339(s.UpdatedAt));
  if (!s.TransactionID.empty())
    w.field("transactionId", s.TransactionID);
  w.endObject();
}

Result<void> decodeJSON(json::Element e, release::launcherManifest& out) {
  // Keys another launcher version added are ignored; the signature is checked over the fields.
  SORN_ASSIGN(out, release::readLauncherManifestJson(e, json::UnknownKeys::Ignore));
  return {};
}

void encodeJSON(json::Writer& w, const release::launcherManifest& m) {
  release::writeLauncherManifestJson(w, m);
}

namespace {

// `bytes` as read with json::kPadding to spare, parsed where they lie.
Result<void> decodeJSONBytes(const std::string& bytes,
                             const std::function<Result<void>(json::Element)>& decode) {
  SORN_ASSIGN(auto doc, json::parse(json::PaddedView(bytes)));
  return decode(doc.root());
}

}  // namespace

Result<void> readJSONFile(const std::string& path,
                          const std::function<Result<void>(json::Element)>& decode) {
  SORN_ASSIGN(const std::string bytes, fileops::readWhole(path, json::kPadding));
  return decodeJSONBytes(bytes, decode);
}

Result<void> writeJSONFile(const std::string& path,
                           const std::function<void(json::Writer&)>& encode) {
  json::Writer w(json::Writer::Style::Indented);
  encode(w);
  const std::string bytes = w.take();

  const std::string dir = platform::dirName(path);
  SORN_TRY(fileops::makeDirs(dir));
  const std::string temp = path + std::string(kLauncherTempSuffix);
  if (platform::exists(temp))
    (void)fileops::remove(temp);
  SORN_TRY(fileops::writeWhole(temp, bytes));
  // Renamed over the record rather than deleting it first: the path never goes missing.
  if (auto renamed = fileops::rename(temp, path); !renamed) {
    (void)fileops::remove(temp);
    return renamed;
  }
  return fileops::syncDirectory(dir);
}

Result<launcherStateFile> readInstallState(std::string_view root) {
  launcherStateFile state;
  SORN_TRY(readJSONFile(launcherControlPath(root, {kLauncherStateName}), state));
  return state;
}

Result<release::launcherManifest> readInstalledLauncherManifest(std::string_view root) {
  release::launcherManifest manifest;
  SORN_TRY(readJSONFile(launcherControlPath(root, {kInstalledManifestName}), manifest));
  return manifest;
}

namespace {

// The written form is compared in pieces of this size, never held whole.
constexpr size_t kComparedPiece = size_t{256} << 10;

// True when `bytes` are exactly what writeJSONFile writes for `m`, which the reader turns back
// into `m`.
bool isWrittenFormOf(std::string_view bytes, const release::launcherManifest& m) {
  bool same = true;
  json::Writer w(json::Writer::Style::Indented);
  w.setSink(kComparedPiece, [&](std::string_view piece) {
    same = same && bytes.starts_with(piece);
    if (same)
      bytes.remove_prefix(piece.size());
  });
  encodeJSON(w, m);
  w.flush();
  return same && bytes.empty();
}

}  // namespace

launcherInstall readTrustedLauncherInstall(std::string_view root, std::string_view endpoint,
                                           const crypto::PublicKey& key,
                                           const release::launcherManifest* verified) {
  launcherInstall install;
  const bool stateRead =
      readJSONFile(launcherControlPath(root, {kLauncherStateName}), install.State).has_value();
  const bool stateNamesIt =
      stateRead && !install.State.ManifestSignature.empty() && install.State.Endpoint == endpoint;
  const Result<std::string> bytes =
      fileops::readWhole(launcherControlPath(root, {kInstalledManifestName}), json::kPadding);
  // After a commit of the release just verified, the record is the commit's own text of it:
  // comparing that text decides as decoding and comparing the record would, without a second
  // copy of tens of thousands of entries.
  if (verified && stateNamesIt && install.State.ManifestSignature == verified->Signature.Value &&
      bytes && isWrittenFormOf(*bytes, *verified)) {
    install.Trusted = true;
    install.SameAsVerified = verified;
    return install;
  }
  const bool manifestRead = bytes && decodeJSONBytes(*bytes, [&](json::Element e) {
                                       return decodeJSON(e, install.Manifest);
                                     }).has_value();
  // The signature check runs the manifest rules first. Both are functions of the record and the
  // key alone, so a record equal to one that passed them with this key passes them too.
  auto authentic = [&] {
    return (verified && install.Manifest == *verified) ||
           release::verifyLauncherContentSignature(key, install.Manifest).has_value();
  };
  install.Trusted = stateNamesIt && manifestRead &&
                    install.State.ManifestSignature == install.Manifest.Signature.Value &&
                    authentic();
  return install;
}

Result<void> copyFile(const std::string& source, const std::string& destination) {
  return fileops::copy(source, destination);
}

Result<void> removeLauncherFile(const std::string& path) {
  auto info = platform::stat(path, platform::Follow::Links);
  if (!info) {
    if (info.error().is(Errc::NotFound))
      return {};
    return fail(std::move(info).error());
  }
  if (info->kind != platform::FileKind::File)
    return fail("refusing to remove non-file launcher path: " + path);
  return fileops::remove(path);
}

}  // namespace sorn::engine
