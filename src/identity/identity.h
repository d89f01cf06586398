// The node's long-lived Ed25519 identity: the key pair, its node ID (the
// lower-case hex of the public key) and the signing function handed to every
// component that signs records.
//
// The pair is created once and kept in identity.json (mode 0600, directory
// 0700). A file that exists but cannot be used is reported, never replaced:
// losing the key would silently give the node a new identity. The private
// key is written only to that file; it is never logged or shown.
#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"

namespace vlm::identity {

// Identity files are a few hundred bytes; anything far larger is not one.
inline constexpr size_t kMaxIdentityFileSize = 64 * 1024;

inline const Error ErrKeyMismatch = Error::New("private key does not belong to the public key");

// A fresh pair from the operating system's random source.
Result<crypto::Ed25519KeyPair> GenerateKeyPair();

// Immutable after creation; copies share the key state.
class Identity {
 public:
  static Result<Identity> New(const Clock& clock = SystemClock::Instance());
  // A pair from elsewhere (a stored file, a test seed). Refuses keys of the
  // wrong length and a private key that does not belong to the public key.
  static Result<Identity> FromKeyPair(crypto::Ed25519KeyPair pair, Time created_at);
  static Result<Identity> Load(const std::string& path);
  // Load when anything exists at `path` (its error included), else New and Save.
  static Result<Identity> LoadOrCreate(const std::string& path, const Clock& clock = SystemClock::Instance());

  Status Save(const std::string& path) const;

  Bytes Sign(ByteView message) const;
  // A signing function that keeps the key state alive by itself.
  SignFunc Signer() const;

  std::string NodeID() const;
  std::string PublicKeyHex() const { return NodeID(); }
  const Bytes& PublicKey() const;   // 32 bytes
  const Bytes& PrivateKey() const;  // 64 bytes: seed then public key
  Time CreatedAt() const;

 private:
  struct State;
  explicit Identity(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;  // never null
};

}  // namespace vlm::identity
