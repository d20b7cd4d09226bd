// The publisher's private key on disk, and keygen.

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/files.h"
#include "release/commands.h"
#include "release/signature.h"

namespace sorn::releasetool {

namespace {

template <size_t N>
Result<std::array<uint8_t, N>> fixedHex(std::string_view text, std::string_view what) {
  std::optional<std::vector<uint8_t>> bytes = hexDecode(text);
  if (!bytes || bytes->size() != N)
    return fail(fmt::format("{} must be {} hexadecimal digits", what, 2 * N));
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

Result<void> writeKeyFile(const std::string& path, const KeyFile& key) {
  json::Writer w(json::Writer::Style::Indented);
  w.beginObject();
  w.field("algorithm", "ed25519");
  w.field("privateKeyHex", hexEncode(key.secret));
  w.field("publicKeyHex", hexEncode(key.publicKey));
  w.field("keyID", release::launcherKeyID(key.publicKey));
  w.endObject();
  std::string bytes = w.take() + "\n";

  // Owner-only from the first byte and never over an old key: created exclusively under its
  // own name (hard links, the other way to get there, are missing on FAT sticks). A file left
  // half-written is ours and goes again.
  auto created = platform::File::open(path, platform::File::Mode::CreateNewPrivate);
  if (!created)
    return fail(created.error().is(Errc::AlreadyExists)
                    ? Error(fmt::format("{} already exists; refusing to replace a key", path))
                    : created.error());
  Result<void> written = created->writeAll(crypto::bytesOf(bytes));
  if (written)
    written = created->sync();
  if (Result<void> closed = created->close(); !closed && written)
    written = closed;
  if (!written) {
    (void)platform::removeFile(path);
    return written;
  }
  return platform::syncDirectory(platform::dirName(path));
}

Result<KeyFile> readKeyFile(const std::string& path) {
  SORN_ASSIGN(std::string bytes, platform::readFile(path));
  SORN_ASSIGN(json::Document doc, json::parse(bytes));
  std::string algorithm, privateHex, publicHex, keyID;
  Result<void> read = json::readObject(
      doc.root(),
      {
          {"algorithm", [&](json::Element v) { return json::readString(v, algorithm); }},
          {"privateKeyHex", [&](json::Element v) { return json::readString(v, privateHex); }},
          {"publicKeyHex", [&](json::Element v) { return json::readString(v, publicHex); }},
          {"keyID", [&](json::Element v) { return json::readString(v, keyID); }},
      },
      json::UnknownKeys::Refuse);
  if (!read)
    return fail(Error::wrap(fmt::format("key file {}", path), std::move(read).error()));
  if (algorithm != "ed25519")
    return fail(fmt::format("key file {}: algorithm must be \"ed25519\"", path));
  KeyFile key;
  SORN_ASSIGN(key.secret,
              fixedHex<32>(privateHex, fmt::format("key file {}: privateKeyHex", path)));
  SORN_ASSIGN(key.publicKey, crypto::ed25519PublicFromPrivate(key.secret));
  // The stored public half and identifier are conveniences; they must not disagree.
  if (!publicHex.empty() &&
      hexDecode(publicHex) != std::vector<uint8_t>(key.publicKey.begin(), key.publicKey.end()))
    return fail(fmt::format("key file {}: publicKeyHex does not belong to privateKeyHex", path));
  if (!keyID.empty() && keyID != release::launcherKeyID(key.publicKey))
    return fail(fmt::format("key file {}: keyID does not belong to privateKeyHex", path));
  return key;
}

Result<std::string> keygen(const std::string& out) {
  SORN_ASSIGN(crypto::KeyPair pair, crypto::generateEd25519());
  SORN_TRY(writeKeyFile(out, KeyFile{pair.privateKey, pair.publicKey}));
  return fmt::format(
      "wrote private key to {} (keep it secret)\n"
      "public key: {}\n"
      "key id: {}\n",
      out, hexEncode(pair.publicKey), release::launcherKeyID(pair.publicKey));
}

}  // namespace sorn::releasetool
