#include "base/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/openssl_error.h"
#include "base/text.h"

namespace sorn::crypto {
namespace {

// Fetched once: an implicit fetch on every init costs a provider lookup per hash.
const EVP_MD* sha256Md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m)
      std::abort();  // libcrypto without SHA-256 cannot run this program at all
    return m;
  }();
  return md;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

}  // namespace

struct Sha256::State {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
  void init() {
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256Md(), nullptr) != 1)
      std::abort();  // only allocation can fail here
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->init();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> data) {
  if (!data.empty())
    EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), d.data(), &len);
  state_->init();  // ready for another stream
  return d;
}

std::string Sha256::finishHex() {
  return hexEncode(finish());
}

Digest sha256(std::span<const uint8_t> data) {
  Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, sha256Md(), nullptr) != 1)
    std::abort();
  return d;
}

std::string sha256Hex(std::string_view data) {
  return hexEncode(sha256(bytesOf(data)));
}

std::string ed25519KeyID(const PublicKey& key) {
  Digest digest = sha256(key);
  return hexEncode(std::span<const uint8_t>(digest.data(), 8));
}

Result<KeyPair> generateEd25519() {
  KeyPair pair{};
  SORN_TRY(randomBytes(pair.privateKey));
  SORN_ASSIGN(pair.publicKey, ed25519PublicFromPrivate(pair.privateKey));
  return pair;
}

namespace {

Result<PkeyPtr> edPrivateKey(const PrivateKey& secret) {
  PkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
  if (!key)
    return fail(openSslError("ed25519 private key"));
  return key;
}

}  // namespace

Result<PublicKey> ed25519PublicFromPrivate(const PrivateKey& secret) {
  SORN_ASSIGN(auto key, edPrivateKey(secret));
  PublicKey pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return fail(openSslError("ed25519 public key"));
  return pub;
}

Result<Signature> ed25519Sign(const PrivateKey& secret, std::span<const uint8_t> message) {
  SORN_ASSIGN(auto key, edPrivateKey(secret));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Signature sig{};
  size_t len = sig.size();
  // Ed25519 hashes internally: no digest is named, and the message goes in one piece.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size())
    return fail(openSslError("ed25519 sign"));
  return sig;
}

bool ed25519Verify(const PublicKey& key, std::span<const uint8_t> message, const Signature& sig) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
  ERR_clear_error();  // a failed check leaves entries that would confuse a later error text
  return ok;
}

}  // namespace sorn::crypto
