/*
 * Creates, loads and saves the node's Ed25519 identity. The keys are held in one shared, immutable
 * State that every copy and every Signer closure points to. New and Load both end in FromKeyPair,
 * which checks the key lengths and that the private key matches the public key before it builds
 * State. Load and Save pass the private key through hex text and JSON strings, and each of those
 * buffers is wiped with sodium_memzero once it is no longer needed; State wipes its own copy on
 * destruction.
 */
#include "identity/identity.h"

#include <sodium.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"

namespace vlm::identity {
namespace {

constexpr mode_t kIdentityFileMode = 0600;
constexpr mode_t kIdentityDirMode = 0700;

struct StoredIdentity {
  std::string public_key;
  std::string private_key;
  Time created_at;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("public_key", &StoredIdentity::public_key),
                        json::F("private_key", &StoredIdentity::private_key),
                        json::F("created_at", &StoredIdentity::created_at));
  }
};

Error WrongLength(size_t got, size_t want) { return Error::New(fmt::format("got {} bytes, want {}", got, want)); }

// Overwrites the text holding a private key before its memory is released.
void Wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

}  // namespace

struct Identity::State {
  Bytes public_key;
  Bytes private_key;
  Time created_at;
  std::string node_id;

  // This runs when the last Identity copy or Signer closure releases the shared State, since all
  // of them hold the same shared_ptr.
  ~State() {
    if (!private_key.empty()) sodium_memzero(private_key.data(), private_key.size());
  }
};

Result<crypto::Ed25519KeyPair> GenerateKeyPair() {
  crypto::Ed25519KeyPair pair = crypto::GenerateEd25519();
  if (pair.public_key.size() != crypto::kEd25519PublicKeySize ||
      pair.private_key.size() != crypto::kEd25519PrivateKeySize) {
    return Fail("failed to generate key pair", Error::New("unexpected key size"));
  }
  return pair;
}

Result<Identity> Identity::New(const Clock& clock) {
  auto pair = GenerateKeyPair();
  if (!pair) return Fail(pair.error());
  return FromKeyPair(std::move(*pair), clock.Now());
}

Result<Identity> Identity::FromKeyPair(crypto::Ed25519KeyPair pair, Time created_at) {
  if (pair.public_key.size() != crypto::kEd25519PublicKeySize) {
    return Fail("invalid public key", WrongLength(pair.public_key.size(), crypto::kEd25519PublicKeySize));
  }
  if (pair.private_key.size() != crypto::kEd25519PrivateKeySize) {
    return Fail("invalid private key", WrongLength(pair.private_key.size(), crypto::kEd25519PrivateKeySize));
  }
  if (!crypto::Ed25519KeyMatches(pair.public_key, pair.private_key)) return Fail("invalid private key", ErrKeyMismatch);
  auto state = std::make_shared<State>();
  // The node ID is computed from the public key before that key is moved out of the pair.
  state->node_id = HexEncode(pair.public_key);
  state->public_key = std::move(pair.public_key);
  state->private_key = std::move(pair.private_key);
  state->created_at = created_at;
  return Identity(std::move(state));
}

Result<Identity> Identity::Load(const std::string& path) {
  auto text = ReadFile(path, kMaxIdentityFileSize);
  if (!text) return Fail("failed to read identity file", text.error());
  StoredIdentity stored;
  const Status parsed = json::Unmarshal(*text, stored);
  // The file text holds the private key in hex, so it is wiped straight after parsing, whether or
  // not parsing succeeded.
  Wipe(*text);
  if (!parsed) {
    // Each early return wipes the parsed private key string first, so no failure path leaves it in
    // memory.
    Wipe(stored.private_key);
    return Fail("failed to parse identity file", parsed.error());
  }
  auto pub = HexDecode(stored.public_key);
  if (!pub) {
    Wipe(stored.private_key);
    return Fail("invalid public key", pub.error());
  }
  auto priv = HexDecode(stored.private_key);
  Wipe(stored.private_key);
  if (!priv) return Fail("invalid private key", priv.error());
  // created_at comes from the file rather than a clock, so a loaded identity keeps the creation
  // time it was saved with.
  auto id = FromKeyPair(crypto::Ed25519KeyPair{std::move(*pub), std::move(*priv)}, stored.created_at);
  if (!id) return Fail(id.error());
  return id;
}

Result<Identity> Identity::LoadOrCreate(const std::string& path, const Clock& clock) {
  if (PathExists(path)) return Load(path);
  auto id = New(clock);
  if (!id) return id;
  // A failed save is reported even though a key was generated, so the caller never runs with an
  // identity that exists only in memory.
  if (auto st = id->Save(path); !st) return Fail("failed to save new identity", st.error());
  return id;
}

Status Identity::Save(const std::string& path) const {
  if (auto st = MakeDirs(DirName(path), kIdentityDirMode); !st) return Fail("failed to create directory", st.error());
  // The public_key field is filled from node_id, the hex that FromKeyPair already computed.
  StoredIdentity stored{state_->node_id, HexEncode(state_->private_key), state_->created_at};
  std::string text = json::MarshalIndent(stored) + "\n";
  Wipe(stored.private_key);
  AtomicFile file;
  const Status written = file.Write(path, text, kIdentityFileMode);
  // The serialized text is wiped whether or not the write succeeded.
  Wipe(text);
  if (!written) return Fail("failed to write identity file", written.error());
  return {};
}

Bytes Identity::Sign(ByteView message) const { return crypto::Ed25519Sign(state_->private_key, message); }

SignFunc Identity::Signer() const {
  return [state = state_](ByteView message) { return crypto::Ed25519Sign(state->private_key, message); };
}

std::string Identity::NodeID() const { return state_->node_id; }
const Bytes& Identity::PublicKey() const { return state_->public_key; }
const Bytes& Identity::PrivateKey() const { return state_->private_key; }
Time Identity::CreatedAt() const { return state_->created_at; }

}  // namespace vlm::identity
