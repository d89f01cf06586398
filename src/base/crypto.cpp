/*
 * Wraps libsodium for Ed25519 signing, conversion to X25519 and scalar multiplication, and OpenSSL
 * for SHA-2 digests, AES-256-GCM and HKDF-SHA256. Each libsodium entry point calls Init first, so
 * no caller has to set the library up. Inputs are checked against fixed sizes; a wrong size
 * returns the shared invalid-key-size error, except in signing, which aborts. Sealed AES-GCM data
 * is the ciphertext followed by its tag, the layout AesGcmOpen reads back.
 */
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

namespace vlm::crypto {
namespace {

// Built once on first use and shared, so every size failure returns the same error object.
const Error& ErrKeySize() {
  static const Error e = Error::New("invalid key size");
  return e;
}

// Frees the OpenSSL cipher context when the owning pointer leaves scope, on both success and
// failure paths.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

}  // namespace

void Init() {
  // The static initializer runs sodium_init once, safely across threads; later calls only test the
  // stored result.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no secure randomness: nothing can run safely
}

Ed25519KeyPair GenerateEd25519() {
  Init();
  // Both buffers are sized by libsodium's own constants before it fills them with a fresh random
  // pair.
  Ed25519KeyPair kp{Bytes(crypto_sign_PUBLICKEYBYTES), Bytes(crypto_sign_SECRETKEYBYTES)};
  crypto_sign_keypair(kp.public_key.data(), kp.private_key.data());
  return kp;
}

Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed) {
  Init();
  // Only the exact seed size is accepted; the same seed always yields the same pair.
  if (seed.size() != kEd25519SeedSize) return Fail(ErrKeySize());
  Ed25519KeyPair kp{Bytes(crypto_sign_PUBLICKEYBYTES), Bytes(crypto_sign_SECRETKEYBYTES)};
  crypto_sign_seed_keypair(kp.public_key.data(), kp.private_key.data(), seed.data());
  return kp;
}

// A libsodium private key holds the seed followed by the public key. This check derives the pair
// again from the seed and requires the derived public key to equal both the given public key and
// the tail of the private key.
bool Ed25519KeyMatches(ByteView public_key, ByteView private_key) {
  if (public_key.size() != kEd25519PublicKeySize || private_key.size() != kEd25519PrivateKeySize) return false;
  auto derived = Ed25519FromSeed(private_key.first(kEd25519SeedSize));
  if (!derived) return false;
  return std::equal(derived->public_key.begin(), derived->public_key.end(), public_key.begin()) &&
         std::equal(derived->public_key.begin(), derived->public_key.end(),
                    private_key.begin() + kEd25519SeedSize);
}

Bytes Ed25519Sign(ByteView private_key, ByteView message) {
  Init();
  Bytes sig(crypto_sign_BYTES);
  // Aborts instead of returning an error, so callers must pass a key of the full private size.
  if (private_key.size() != kEd25519PrivateKeySize) std::abort();  // owners validate keys at load
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), private_key.data());
  return sig;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  Init();
  // A wrong size reports as a failed verification rather than as an error.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

Result<Bytes> Ed25519PublicToX25519(ByteView ed25519_public) {
  Init();
  if (ed25519_public.size() != kEd25519PublicKeySize) return Fail(ErrKeySize());
  Bytes out(kX25519KeySize);
  // Points that libsodium rejects come back as an error instead of a key.
  if (crypto_sign_ed25519_pk_to_curve25519(out.data(), ed25519_public.data()) != 0) {
    return Fail("invalid Ed25519 public key");
  }
  return out;
}

Result<Bytes> Ed25519PrivateToX25519(ByteView ed25519_private) {
  Init();
  if (ed25519_private.size() != kEd25519PrivateKeySize) return Fail(ErrKeySize());
  Bytes out(kX25519KeySize);
  // Derives the X25519 secret from the private key; only its total size is checked here.
  crypto_sign_ed25519_sk_to_curve25519(out.data(), ed25519_private.data());
  return out;
}

Result<Bytes> X25519BasePoint(ByteView scalar) {
  Init();
  if (scalar.size() != kX25519KeySize) return Fail(ErrKeySize());
  Bytes out(kX25519KeySize);
  crypto_scalarmult_base(out.data(), scalar.data());
  return out;
}

Result<Bytes> X25519(ByteView scalar, ByteView point) {
  Init();
  if (scalar.size() != kX25519KeySize || point.size() != kX25519KeySize) return Fail(ErrKeySize());
  Bytes out(kX25519KeySize);
  // When libsodium refuses the multiplication, the result is returned as an error under this
  // message.
  if (crypto_scalarmult(out.data(), scalar.data(), point.data()) != 0) {
    return Fail("x25519: low-order point");
  }
  return out;
}

Sha256Digest Sha256(ByteView data) {
  Sha256Digest out;
  // One-shot digest into a fixed-size array; the length output is not requested.
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

std::array<uint8_t, 64> Sha512(ByteView data) {
  std::array<uint8_t, 64> out;
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha512(), nullptr);
  return out;
}

Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  if (key.size() != kAesGcmKeySize || nonce.size() != kAesGcmNonceSize) return Fail(ErrKeySize());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Room for ciphertext plus tag, so a 5-byte plaintext yields 5 cipher bytes followed by the tag.
  Bytes out(plaintext.size() + kAesGcmTagSize);
  int len = 0;
  int total = 0;
  // Associated data is fed with a null output buffer, so it is authenticated but not encrypted;
  // the step is skipped when there is none.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return Fail("aes-gcm: encryption failed");
  }
  total = len;
  // For GCM the final step adds no ciphertext; the tag is then written into the bytes after the
  // ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, out.data() + plaintext.size()) != 1) {
    return Fail("aes-gcm: encryption failed");
  }
  return out;
}

// After the key and nonce size checks, every failure, including input shorter than a tag or a tag
// mismatch, returns the same authentication error.
Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  static const Error kAuth = Error::New("cipher: message authentication failed");
  if (key.size() != kAesGcmKeySize || nonce.size() != kAesGcmNonceSize) return Fail(ErrKeySize());
  if (sealed.size() < kAesGcmTagSize) return Fail(kAuth);
  const size_t text_size = sealed.size() - kAesGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(text_size);
  int len = 0;
  // The tag is copied from the end, and only the bytes before it are decrypted.
  Bytes tag(sealed.begin() + static_cast<ptrdiff_t>(text_size), sealed.end());
  // The expected tag must be set before the final step, because that step compares it and reports
  // a mismatch.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return Fail(kAuth);
  }
  return out;
}

Result<Bytes> HkdfSha256(ByteView secret, ByteView salt, ByteView info, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Fail("hkdf: unavailable");
  // The context keeps its own reference to the fetched algorithm, so the fetch handle can be
  // released at once.
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Fail("hkdf: unavailable");
  char digest[] = "SHA256";
  // Five slots hold the digest, key, optional salt, info and the end marker.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size());
  // An empty salt leaves the parameter out, so the provider's default applies.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // The context is freed before the result is checked, so neither path leaks it.
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return Fail("hkdf: derivation failed");
  return out;
}

}  // namespace vlm::crypto
