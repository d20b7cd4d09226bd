// The manifest's JSON form: reading (strict for the server's document: every level refuses
// unknown keys) and writing in field order with every key present, which is also the shape of
// the signed bytes.

#include <algorithm>
#include <string>
#include <string_view>

#include "release/manifest.h"
#include "release/signature.h"

namespace sorn::release {

namespace {

using json::Element;
using json::UnknownKeys;

Result<void> readDownload(Element e, launcherDownload& d, UnknownKeys unknown) {
  return json::readObject(
      e,
      {
          {"encoding", [&](Element v) { return json::readString(v, d.Encoding); }},
          {"path", [&](Element v) { return json::readString(v, d.Path); }},
          {"size", [&](Element v) { return json::readInt64(v, d.Size); }},
          {"sha256", [&](Element v) { return json::readString(v, d.SHA256); }},
      },
      unknown);
}

Result<void> readFile(Element e, launcherFile& f, UnknownKeys unknown) {
  return json::readObject(
      e,
      {
          {"path", [&](Element v) { return json::readString(v, f.Path); }},
          {"size", [&](Element v) { return json::readInt64(v, f.Size); }},
          {"sha256", [&](Element v) { return json::readString(v, f.SHA256); }},
          {"download", [&](Element v) { return readDownload(v, f.Download, unknown); }},
      },
      unknown);
}

Result<void> readSignature(Element e, launcherSignature& s, UnknownKeys unknown) {
  return json::readObject(
      e,
      {
          {"algorithm", [&](Element v) { return json::readString(v, s.Algorithm); }},
          {"keyID", [&](Element v) { return json::readString(v, s.KeyID); }},
          {"value", [&](Element v) { return json::readString(v, s.Value); }},
      },
      unknown);
}

void writeFile(json::Writer& w, const launcherFile& f) {
  w.beginObject();
  w.field("path", f.Path);
  w.field("size", f.Size);
  w.field("sha256", f.SHA256);
  w.key("download");
  w.beginObject();
  w.field("encoding", f.Download.Encoding);
  w.field("path", f.Download.Path);
  w.field("size", f.Download.Size);
  w.field("sha256", f.Download.SHA256);
  w.endObject();
  w.endObject();
}

enum class SignatureBlock { AsHeld, Blank };

void writeFiles(json::Writer& w, std::string_view key,
                const std::optional<std::vector<launcherFile>>& files) {
  w.key(key);
  if (!files) {
    w.null();
    return;
  }
  w.beginArray();
  for (const launcherFile& f : *files)
    writeFile(w, f);
  w.endArray();
}

void writeManifest(json::Writer& w, const launcherManifest& m, SignatureBlock block) {
  w.beginObject();
  w.field("schema", m.Schema);
  w.field("downloadProfile", m.DownloadProfile);
  w.field("channel", m.Channel);
  w.field("version", m.Version);
  w.field("executable", m.Executable);
  w.key("launchArgs");
  if (m.LaunchArgs) {
    w.beginArray();
    for (const std::string& a : *m.LaunchArgs)
      w.string(a);
    w.endArray();
  } else {
    w.null();
  }
  writeFiles(w, "files", m.Files);
  writeFiles(w, "defaults", m.Defaults);
  w.key("signature");
  w.beginObject();
  bool blank = block == SignatureBlock::Blank;
  w.field("algorithm", blank ? std::string_view() : m.Signature.Algorithm);
  w.field("keyID", blank ? std::string_view() : m.Signature.KeyID);
  w.field("value", blank ? std::string_view() : m.Signature.Value);
  w.endObject();
  w.endObject();
}

// An upper bound of the signed bytes unless texts need escapes: the texts themselves and, per
// record, its keys, quotes and digits.
size_t signedBytesEstimate(const launcherManifest& m) {
  constexpr size_t kPerRecord = 160;
  size_t total = kPerRecord * 2 + m.DownloadProfile.size() + m.Channel.size() + m.Version.size() +
                 m.Executable.size();
  if (m.LaunchArgs)
    for (const std::string& a : *m.LaunchArgs)
      total += a.size() + 3;
  for (const auto* files : {&m.files(), &m.defaults()})
    for (const launcherFile& f : *files)
      total += kPerRecord + f.Path.size() + f.SHA256.size() + f.Download.Encoding.size() +
               f.Download.Path.size() + f.Download.SHA256.size();
  return total;
}

}  // namespace

Result<launcherManifest> readLauncherManifestJson(Element root, UnknownKeys unknown) {
  launcherManifest m;
  auto readEntry = [unknown](Element v, launcherFile& f) { return readFile(v, f, unknown); };
  SORN_TRY(json::readObject(
      root,
      {
          {"schema", [&](Element v) { return json::readInt64(v, m.Schema); }},
          {"downloadProfile", [&](Element v) { return json::readString(v, m.DownloadProfile); }},
          {"channel", [&](Element v) { return json::readString(v, m.Channel); }},
          {"version", [&](Element v) { return json::readString(v, m.Version); }},
          {"executable", [&](Element v) { return json::readString(v, m.Executable); }},
          {"launchArgs", [&](Element v) { return json::readStringList(v, m.LaunchArgs); }},
          {"files", [&](Element v) { return json::readListOf(v, m.Files, readEntry); }},
          {"defaults", [&](Element v) { return json::readListOf(v, m.Defaults, readEntry); }},
          {"signature", [&](Element v) { return readSignature(v, m.Signature, unknown); }},
      },
      unknown));
  return m;
}

void writeLauncherManifestJson(json::Writer& w, const launcherManifest& m) {
  writeManifest(w, m, SignatureBlock::AsHeld);
}

std::string launcherManifestBytes(const launcherManifest& m) {
  json::Writer w(json::Writer::Style::Compact);
  w.reserve(signedBytesEstimate(m));
  writeManifest(w, m, SignatureBlock::Blank);
  return w.take();
}

Result<launcherManifest> decodeLauncherManifest(json::PaddedView bytes) {
  if (bytes.size() > kManifestLimit)
    return fail("launcher manifest is too large");
  SORN_ASSIGN(json::FirstValue first, json::parseFirst(bytes));
  SORN_ASSIGN(launcherManifest m, readLauncherManifestJson(first.doc.root()));
  if (first.trailing)
    return fail("launcher manifest has trailing data");
  SORN_TRY(validateLauncherManifest(m));
  return m;
}

Result<launcherManifest> decodeLauncherManifest(std::string_view bytes) {
  return decodeLauncherManifest(json::PaddedView(bytes, bytes.size()));
}

Result<launcherManifest> decodeLauncherManifest(const ReadFn& read, int64_t declaredSize) {
  SORN_ASSIGN(ReadAll document, readAll(read, kManifestLimit, declaredSize, json::kPadding));
  if (document.exceeded)
    return fail("launcher manifest is too large");
  return decodeLauncherManifest(json::PaddedView(document.bytes));
}

}  // namespace sorn::release
