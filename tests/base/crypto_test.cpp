/*
 * Checks the crypto wrappers against recorded golden values and round trips. An Ed25519 pair
 * rebuilt from a fixed seed must reproduce the stored keys and an envelope signature. Both X25519
 * conversions must match the stored results, and both sides of an X25519 exchange must reach the
 * same secret. Known-answer checks cover SHA-256 and HKDF. AES-GCM must reject any change to the
 * ciphertext or associated data, a short input and a wrong key size.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/golden.h"

namespace vlm::crypto {
namespace {

using testing::GoldenHex;
using testing::GoldenString;

TEST(CryptoTest, GoldenIdentityAndEnvelopeSignature) {
  // Golden values are looked up by a path of keys, and the ASSERT stops the test before the
  // optional pair is dereferenced if the seed is refused.
  auto kp = Ed25519FromSeed(GoldenHex({"identity", "seed_hex"}));
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->public_key, GoldenHex({"identity", "public_key_hex"}));
  EXPECT_EQ(kp->private_key, GoldenHex({"identity", "private_key_hex"}));
  EXPECT_TRUE(Ed25519KeyMatches(kp->public_key, kp->private_key));

  const std::string text = GoldenString({"envelope_ping", "signed_text"});
  const Bytes sig = Ed25519Sign(kp->private_key, AsBytes(text));
  EXPECT_EQ(Base64Encode(sig), GoldenString({"envelope_ping", "signature_b64"}));
  EXPECT_TRUE(Ed25519Verify(kp->public_key, AsBytes(text), sig));
  Bytes tampered = sig;
  // Flipping a single bit of the signature must be enough to make verification fail.
  tampered[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(kp->public_key, AsBytes(text), tampered));
  // A 31-byte public key has the wrong length and is refused instead of being used.
  EXPECT_FALSE(Ed25519Verify(Bytes(31), AsBytes(text), sig));
}

TEST(CryptoTest, KeyMismatchIsDetected) {
  const auto a = GenerateEd25519();
  const auto b = GenerateEd25519();
  EXPECT_FALSE(Ed25519KeyMatches(a.public_key, b.private_key));
  EXPECT_FALSE(Ed25519KeyMatches(a.public_key, Bytes(63)));
}

TEST(CryptoTest, GoldenX25519Conversion) {
  EXPECT_EQ(Ed25519PublicToX25519(testing::GoldenPublicKey()).value(), GoldenHex({"x25519", "x25519_public_hex"}));
  // Multiplying the scalar derived from the Ed25519 private key by the base point must give the
  // same X25519 public key as converting the Ed25519 public key directly, which ties the two
  // conversions together.
  const Bytes scalar = Ed25519PrivateToX25519(testing::GoldenPrivateKey()).value();
  EXPECT_EQ(scalar, GoldenHex({"x25519", "x25519_private_scalar_hex"}));
  EXPECT_EQ(X25519BasePoint(scalar).value(), GoldenHex({"x25519", "x25519_public_hex"}));
}

TEST(CryptoTest, X25519AgreesBothWays) {
  const auto a = GenerateEd25519();
  const auto b = GenerateEd25519();
  const Bytes as = Ed25519PrivateToX25519(a.private_key).value();
  const Bytes bs = Ed25519PrivateToX25519(b.private_key).value();
  EXPECT_EQ(X25519(as, Ed25519PublicToX25519(b.public_key).value()).value(),
            X25519(bs, Ed25519PublicToX25519(a.public_key).value()).value());
  EXPECT_FALSE(X25519(as, Bytes(32, 0)));  // low-order point
}

TEST(CryptoTest, Sha256KnownAnswer) {
  EXPECT_EQ(HexEncode(Sha256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoTest, HkdfRfc5869Case1) {
  // The inputs are a 22-byte key of 0x0b, a 13-byte salt and 10 bytes of info, and the call asks
  // for 42 output bytes, which is the 84 hex characters expected below.
  const Bytes ikm(22, 0x0b);
  const Bytes salt = HexDecode("000102030405060708090a0b0c").value();
  const Bytes info = HexDecode("f0f1f2f3f4f5f6f7f8f9").value();
  EXPECT_EQ(HexEncode(HkdfSha256(ikm, salt, info, 42).value()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(CryptoTest, AesGcmSealsAndDetectsTampering) {
  const Bytes key(32, 7), nonce(12, 9);
  const Bytes sealed = AesGcmSeal(key, nonce, AsBytes("secret"), AsBytes("aad")).value();
  // Seal appends the tag to the ciphertext, and AES-GCM ciphertext is as long as the plaintext, so
  // 6 input bytes give 6 + kAesGcmTagSize bytes.
  EXPECT_EQ(sealed.size(), 6 + kAesGcmTagSize);
  EXPECT_EQ(AsText(AesGcmOpen(key, nonce, sealed, AsBytes("aad")).value()), "secret");
  Bytes tampered = sealed;
  tampered[0] ^= 1;
  EXPECT_FALSE(AesGcmOpen(key, nonce, tampered, AsBytes("aad")));
  EXPECT_FALSE(AesGcmOpen(key, nonce, sealed, AsBytes("other")));
  // Five bytes is too short to hold a tag, and Seal refuses a 16-byte key.
  EXPECT_FALSE(AesGcmOpen(key, nonce, Bytes(5)));
  EXPECT_FALSE(AesGcmSeal(Bytes(16), nonce, AsBytes("x")));
}

}  // namespace
}  // namespace vlm::crypto
