#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

using namespace sorn;
using namespace sorn::crypto;

namespace {

template <size_t N>
std::array<uint8_t, N> fromHex(std::string_view hex) {
  auto bytes = hexDecode(hex);
  EXPECT_TRUE(bytes && bytes->size() == N) << hex;
  std::array<uint8_t, N> out{};
  if (bytes && bytes->size() == N)
    std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

TEST(Sha256, KnownDigestsOneShotAndStreaming) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A million "a" fed in uneven pieces that straddle the 64-byte blocks.
  const std::string million(1'000'000, 'a');
  const std::string expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(hexEncode(sha256(bytesOf(million))), expected);
  Sha256 h;
  size_t pos = 0;
  for (size_t piece = 1; pos < million.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece % 100'003, million.size() - pos);
    h.update(std::string_view(million).substr(pos, n));
    pos += n;
  }
  EXPECT_EQ(h.finishHex(), expected);

  // After finish the hasher starts a new stream, and it survives a move.
  h.update("ab");
  Sha256 moved = std::move(h);
  moved.update("c");
  EXPECT_EQ(hexEncode(moved.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Vector {
    std::string_view secret, publicKey, message, signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b4"
       "6bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d"
       "8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    const auto secret = fromHex<32>(v.secret);
    const auto message = *hexDecode(v.message);
    auto pub = ed25519PublicFromPrivate(secret);
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_EQ(hexEncode(*pub), v.publicKey);
    auto sig = ed25519Sign(secret, message);
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(hexEncode(*sig), v.signature);
    EXPECT_TRUE(ed25519Verify(*pub, message, *sig));

    // Any changed bit of signature, message or key fails.
    Signature badSig = *sig;
    badSig[63] ^= 0x01;
    EXPECT_FALSE(ed25519Verify(*pub, message, badSig));
    std::vector<uint8_t> longer = message;
    longer.push_back(0);
    EXPECT_FALSE(ed25519Verify(*pub, longer, *sig));
    PublicKey badKey = *pub;
    badKey[0] ^= 0x80;
    EXPECT_FALSE(ed25519Verify(badKey, message, *sig));
  }
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto a = generateEd25519();
  auto b = generateEd25519();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->privateKey, b->privateKey);
  EXPECT_EQ(*ed25519PublicFromPrivate(a->privateKey), a->publicKey);

  const std::string message = "{\"schema\":2}";
  auto sig = ed25519Sign(a->privateKey, bytesOf(message));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519Verify(a->publicKey, bytesOf(message), *sig));
  EXPECT_FALSE(ed25519Verify(b->publicKey, bytesOf(message), *sig));
  // A key that is no curve point at all is simply not a match.
  PublicKey junk;
  junk.fill(0xFF);
  EXPECT_FALSE(ed25519Verify(junk, bytesOf(message), *sig));
}

TEST(RandomBytes, FillsTheBuffer) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(randomBytes(std::span<uint8_t>{}));
}
