// Thin wrappers over libsodium (Ed25519, X25519 and the Ed25519 -> X25519
// key conversion) and OpenSSL libcrypto (SHA-256/512, AES-256-GCM, HKDF).
// Every function validates sizes and reports failure as a value.
#pragma once

#include <array>
#include <functional>

#include "base/bytes.h"
#include "base/error.h"

namespace vlm {
// Signs bytes with the node's private key (64-byte Ed25519 signature). Handed to
// every manager that signs records of its own.
using SignFunc = std::function<Bytes(ByteView)>;
}  // namespace vlm

namespace vlm::crypto {

constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by the public key
constexpr size_t kEd25519SeedSize = 32;
constexpr size_t kEd25519SignatureSize = 64;
constexpr size_t kX25519KeySize = 32;
constexpr size_t kAesGcmKeySize = 32;
constexpr size_t kAesGcmNonceSize = 12;
constexpr size_t kAesGcmTagSize = 16;

using Sha256Digest = std::array<uint8_t, 32>;

struct Ed25519KeyPair {
  Bytes public_key;   // 32 bytes
  Bytes private_key;  // 64 bytes
};

// Makes sure the library is initialised; safe to call from any thread.
void Init();

Ed25519KeyPair GenerateEd25519();
Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed);
// True when `private_key` is 64 bytes whose seed derives `public_key`.
bool Ed25519KeyMatches(ByteView public_key, ByteView private_key);
// `private_key` must be 64 bytes (checked at load time by its owner).
Bytes Ed25519Sign(ByteView private_key, ByteView message);
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

Result<Bytes> Ed25519PublicToX25519(ByteView ed25519_public);
Result<Bytes> Ed25519PrivateToX25519(ByteView ed25519_private);
Result<Bytes> X25519BasePoint(ByteView scalar);
Result<Bytes> X25519(ByteView scalar, ByteView point);

Sha256Digest Sha256(ByteView data);
std::array<uint8_t, 64> Sha512(ByteView data);

// Returns ciphertext followed by the 16-byte tag.
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});

Result<Bytes> HkdfSha256(ByteView secret, ByteView salt, ByteView info, size_t length);

}  // namespace vlm::crypto
