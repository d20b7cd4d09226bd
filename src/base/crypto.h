#pragma once
// SHA-256, Ed25519 (RFC 8032, pure) and random bytes on OpenSSL 3.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sorn::crypto {

using Digest = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using PrivateKey = std::array<uint8_t, 32>;  // RFC 8032 private key (secret)
using Signature = std::array<uint8_t, 64>;

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Streaming SHA-256. Not thread-safe; one per stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const uint8_t> data);
  void update(std::string_view data) { update(bytesOf(data)); }
  Digest finish();
  std::string finishHex();  // 64 lower-case hex digits

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest sha256(std::span<const uint8_t> data);
std::string sha256Hex(std::string_view data);

struct KeyPair {
  PublicKey publicKey;
  PrivateKey privateKey;
};
Result<KeyPair> generateEd25519();
Result<PublicKey> ed25519PublicFromPrivate(const PrivateKey& secret);
Result<Signature> ed25519Sign(const PrivateKey& secret, std::span<const uint8_t> message);
bool ed25519Verify(const PublicKey& key, std::span<const uint8_t> message, const Signature& sig);

// The first eight bytes of the key's SHA-256 in hex: how signed records name their key.
std::string ed25519KeyID(const PublicKey& key);

// Cryptographically secure random bytes.
Result<void> randomBytes(std::span<uint8_t> out);

}  // namespace sorn::crypto
