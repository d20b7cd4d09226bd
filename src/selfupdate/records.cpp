// The self-update records: JSON forms, signed bytes and checks.

#include "selfupdate/records.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace sorn::selfupdate {

namespace {

using json::Element;

constexpr std::string_view kAlgorithm = "ed25519";

Result<void> readTime(Element e, Time& out) {
  if (e.is_null())
    return {};
  std::string text;
  SORN_TRY(json::readString(e, text));
  SORN_ASSIGN(out, parseRfc3339(text));
  return {};
}

void encodeSignature(json::Writer& w, const Signature& s) {
  w.beginObject();
  w.field("algorithm", s.Algorithm);
  w.field("keyID", s.KeyID);
  w.field("value", s.Value);
  w.endObject();
}

Result<void> decodeSignature(Element e, Signature& out) {
  return json::readObject(
      e,
      {
          {"algorithm", [&](Element v) { return json::readString(v, out.Algorithm); }},
          {"keyID", [&](Element v) { return json::readString(v, out.KeyID); }},
          {"value", [&](Element v) { return json::readString(v, out.Value); }},
      },
      json::UnknownKeys::Ignore);
}

bool hexOfLength(std::string_view text, size_t bytes) {
  auto decoded = hexDecode(text);
  return decoded && decoded->size() == bytes;
}

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

void encodeJSON(json::Writer& w, const File& f) {
  w.beginObject();
  w.field("path", f.Path);
  w.field("size", f.Size);
  w.field("sha256", f.SHA256);
  w.endObject();
}

void encodeJSON(json::Writer& w, const Manifest& m) {
  w.beginObject();
  w.field("schema", m.Schema);
  w.field("kind", m.Kind);
  w.field("channel", m.Channel);
  w.field("version", m.Version);
  w.field("updaterProtocol", m.UpdaterProtocol);
  w.key("launcher");
  encodeJSON(w, m.Launcher);
  w.key("updater");
  encodeJSON(w, m.Updater);
  w.key("signature");
  encodeSignature(w, m.Signature);
  w.endObject();
}

void encodeJSON(json::Writer& w, const Job& j) {
  w.beginObject();
  w.field("schema", j.Schema);
  w.field("session", j.Session);
  w.field("parentPID", j.ParentPID);
  if (j.CandidatePID != 0)
    w.field("candidatePID", j.CandidatePID);
  w.field("phase", j.Phase);
  w.field("createdAt", formatRfc3339(j.CreatedAt));
  w.key("manifest");
  encodeJSON(w, j.Manifest);
  w.endObject();
}

void encodeJSON(json::Writer& w, const ReadyMarker& r) {
  w.beginObject();
  w.field("session", r.Session);
  w.field("sha256", r.SHA256);
  w.field("readyAt", formatRfc3339(r.ReadyAt));
  w.endObject();
}

void encodeJSON(json::Writer& w, const FailedUpdate& f) {
  w.beginObject();
  w.field("schema", f.Schema);
  w.field("sha256", f.SHA256);
  w.field("version", f.Version);
  w.field("error", f.Error);
  w.field("failedAt", formatRfc3339(f.FailedAt));
  w.endObject();
}

void encodeJSON(json::Writer& w, const AppliedUpdate& a) {
  w.beginObject();
  w.field("schema", a.Schema);
  w.field("session", a.Session);
  w.field("phase", a.Phase);
  w.field("previousSize", a.PreviousSize);
  w.field("previousSHA256", a.PreviousSHA256);
  if (a.CandidatePID != 0)
    w.field("candidatePID", a.CandidatePID);
  if (a.Deadline != Time{})
    w.field("deadline", formatRfc3339(a.Deadline));
  if (!a.Error.empty())
    w.field("error", a.Error);
  w.key("manifest");
  encodeJSON(w, a.Manifest);
  w.endObject();
}

Result<void> decodeJSON(Element e, File& out) {
  return json::readObject(
      e,
      {
          {"path", [&](Element v) { return json::readString(v, out.Path); }},
          {"size", [&](Element v) { return json::readInt64(v, out.Size); }},
          {"sha256", [&](Element v) { return json::readString(v, out.SHA256); }},
      },
      json::UnknownKeys::Ignore);
}

Result<void> decodeJSON(Element e, Manifest& out) {
  return json::readObject(
      e,
      {
          {"schema", [&](Element v) { return json::readInt64(v, out.Schema); }},
          {"kind", [&](Element v) { return json::readString(v, out.Kind); }},
          {"channel", [&](Element v) { return json::readString(v, out.Channel); }},
          {"version", [&](Element v) { return json::readString(v, out.Version); }},
          {"updaterProtocol", [&](Element v) { return json::readInt64(v, out.UpdaterProtocol); }},
          {"launcher", [&](Element v) { return decodeJSON(v, out.Launcher); }},
          {"updater", [&](Element v) { return decodeJSON(v, out.Updater); }},
          {"signature", [&](Element v) { return decodeSignature(v, out.Signature); }},
      },
      json::UnknownKeys::Ignore);
}

Result<void> decodeJSON(Element e, Job& out) {
  return json::readObject(
      e,
      {
          {"schema", [&](Element v) { return json::readInt64(v, out.Schema); }},
          {"session", [&](Element v) { return json::readString(v, out.Session); }},
          {"parentPID", [&](Element v) { return json::readInt64(v, out.ParentPID); }},
          {"candidatePID", [&](Element v) { return json::readInt64(v, out.CandidatePID); }},
          {"phase", [&](Element v) { return json::readString(v, out.Phase); }},
          {"createdAt", [&](Element v) { return readTime(v, out.CreatedAt); }},
          {"manifest", [&](Element v) { return decodeJSON(v, out.Manifest); }},
      },
      json::UnknownKeys::Ignore);
}

Result<void> decodeJSON(Element e, ReadyMarker& out) {
  return json::readObject(
      e,
      {
          {"session", [&](Element v) { return json::readString(v, out.Session); }},
          {"sha256", [&](Element v) { return json::readString(v, out.SHA256); }},
          {"readyAt", [&](Element v) { return readTime(v, out.ReadyAt); }},
      },
      json::UnknownKeys::Ignore);
}

Result<void> decodeJSON(Element e, FailedUpdate& out) {
  return json::readObject(
      e,
      {
          {"schema", [&](Element v) { return json::readInt64(v, out.Schema); }},
          {"sha256", [&](Element v) { return json::readString(v, out.SHA256); }},
          {"version", [&](Element v) { return json::readString(v, out.Version); }},
          {"error", [&](Element v) { return json::readString(v, out.Error); }},
          {"failedAt", [&](Element v) { return readTime(v, out.FailedAt); }},
      },
      json::UnknownKeys::Ignore);
}

Result<void> decodeJSON(Element e, AppliedUpdate& out) {
  return json::readObject(
      e,
      {
          {"schema", [&](Element v) { return json::readInt64(v, out.Schema); }},
          {"session", [&](Element v) { return json::readString(v, out.Session); }},
          {"phase", [&](Element v) { return json::readString(v, out.Phase); }},
          {"previousSize", [&](Element v) { return json::readInt64(v, out.PreviousSize); }},
          {"previousSHA256", [&](Element v) { return json::readString(v, out.PreviousSHA256); }},
          {"candidatePID", [&](Element v) { return json::readInt64(v, out.CandidatePID); }},
          {"deadline", [&](Element v) { return readTime(v, out.Deadline); }},
          {"error", [&](Element v) { return json::readString(v, out.Error); }},
          {"manifest", [&](Element v) { return decodeJSON(v, out.Manifest); }},
      },
      json::UnknownKeys::Ignore);
}

std::string ManifestBytes(const Manifest& m) {
  Manifest unsigned_ = m;
  unsigned_.Signature = {};
  json::Writer w(json::Writer::Style::Compact);
  encodeJSON(w, unsigned_);
  return w.take();
}

std::string KeyID(const crypto::PublicKey& key) {
  return crypto::ed25519KeyID(key);
}

Result<void> SignManifest(const crypto::PrivateKey& secret, Manifest& m) {
  SORN_ASSIGN(crypto::PublicKey key, crypto::ed25519PublicFromPrivate(secret));
  SORN_ASSIGN(crypto::Signature sig,
              crypto::ed25519Sign(secret, crypto::bytesOf(ManifestBytes(m))));
  m.Signature = {std::string(kAlgorithm), KeyID(key), hexEncode(sig)};
  return {};
}

bool ValidVersion(std::string_view v) {
  if (v.size() != 15 || v[8] != '-')
    return false;
  for (size_t i = 0; i < v.size(); ++i)
    if (i != 8 && (v[i] < '0' || v[i] > '9'))
      return false;
  auto num = [&](size_t pos, size_t width) {
    int n = 0;
    for (size_t i = pos; i < pos + width; ++i)
      n = n * 10 + (v[i] - '0');
    return n;
  };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  const int hour = num(9, 2), minute = num(11, 2), second = num(13, 2);
  return month >= 1 && month <= 12 && day >= 1 && day <= daysIn(year, month) && hour <= 23 &&
         minute <= 59 && second <= 59;
}

bool ValidSession(std::string_view session) {
  return hexOfLength(session, 16);
}

bool ValidSHA256(std::string_view sha256) {
  return hexOfLength(sha256, 32);
}

Result<void> validateFile(std::string_view path, int64_t size, std::string_view sha256,
                          std::string_view fileName, int64_t sizeLimit) {
  if (!ValidSHA256(sha256) || size <= 0 || size > sizeLimit)
    return fail("file metadata is invalid");
  std::string want = "self-update/files/" + toLowerUnicode(sha256) + "/" + std::string(fileName);
  if (path != want)
    return fail("content-addressed path is invalid");
  return {};
}

Result<void> ValidateManifest(const crypto::PublicKey& key, const Manifest& m) {
  if (m.Schema != kManifestSchema || m.Kind != kManifestKind || m.Channel != kManifestChannel ||
      !ValidVersion(m.Version) || m.UpdaterProtocol != kUpdaterProtocol)
    return fail("self-update manifest metadata is invalid");
  if (auto r = validateFile(m.Launcher.Path, m.Launcher.Size, m.Launcher.SHA256, kLauncherFileName,
                            kLauncherSizeLimit);
      !r)
    return fail(Error::wrap("launcher", std::move(r).error()));
  if (auto r = validateFile(m.Updater.Path, m.Updater.Size, m.Updater.SHA256, kUpdaterFileName,
                            kUpdaterSizeLimit);
      !r)
    return fail(Error::wrap("updater", std::move(r).error()));
  if (m.Signature.Algorithm != kAlgorithm || m.Signature.KeyID != KeyID(key))
    return fail("self-update manifest signature metadata is invalid");

  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::string_view value = m.Signature.Value;
  value.remove_prefix(std::min(value.size(), value.find_first_not_of(kBlanks)));
  value = value.substr(0, value.find_last_not_of(kBlanks) + 1);
  std::optional<std::vector<uint8_t>> bytes = hexDecode(value);
  crypto::Signature sig;
  if (!bytes || bytes->size() != sig.size())
    return fail("self-update manifest signature verification failed");
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  if (!crypto::ed25519Verify(key, crypto::bytesOf(ManifestBytes(m)), sig))
    return fail("self-update manifest signature verification failed");
  return {};
}

Result<void> ValidateJob(const crypto::PublicKey& key, const Job& job) {
  const bool phaseKnown =
      job.Phase == kPhaseStaged || job.Phase == kPhaseReplaced || job.Phase == kPhaseAwaitingReady;
  if (job.Schema != kJobSchema || !ValidSession(job.Session) || job.ParentPID <= 0 || !phaseKnown)
    return fail("self-update job metadata is invalid");
  return ValidateManifest(key, job.Manifest);
}

}  // namespace sorn::selfupdate
