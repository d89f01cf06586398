// The low-level SHA-256 block interface is deprecated in OpenSSL 3 but is the
// only one that lets the solver resume from a saved midstate and run exactly
// one compression per attempt.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "security/pow.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"

namespace vlm::security {
namespace {

constexpr size_t kBlockSize = 64;
constexpr size_t kNonceSize = 8;
constexpr size_t kLengthFieldSize = 8;

void PutBigEndian64(uint8_t* out, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(out, &v, sizeof v);
}

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int NormaliseDifficulty(int difficulty) {
  if (difficulty < 1) return DefaultDifficulty;
  return std::min(difficulty, MaxDifficulty);
}

// Hashes data || nodeID || nonce for many nonces. The whole 64-byte blocks of
// data || nodeID are compressed once; each attempt restarts from that midstate
// and compresses only the final, already padded block(s), in which just the
// eight nonce bytes change.
class PreimageHasher {
 public:
  PreimageHasher(ByteView data, std::string_view nodeID) {
    Bytes prefix(data.begin(), data.end());
    prefix.insert(prefix.end(), nodeID.begin(), nodeID.end());
    const size_t whole = prefix.size() / kBlockSize * kBlockSize;
    SHA256_Init(&midstate_);
    SHA256_Update(&midstate_, prefix.data(), whole);
    const size_t rest = prefix.size() - whole;
    if (rest > 0) std::memcpy(tail_, prefix.data() + whole, rest);
    nonceOffset_ = rest;
    blocks_ = rest + kNonceSize + 1 + kLengthFieldSize <= kBlockSize ? 1 : 2;
    tail_[rest + kNonceSize] = 0x80;
    PutBigEndian64(tail_ + blocks_ * kBlockSize - kLengthFieldSize, (uint64_t{prefix.size()} + kNonceSize) * 8);
  }

  // The state words after hashing with `nonce`; word 0 is the first four
  // digest bytes read big-endian.
  const SHA256_CTX& Run(uint64_t nonce) {
    PutBigEndian64(tail_ + nonceOffset_, nonce);
    std::memcpy(work_.h, midstate_.h, sizeof work_.h);
    for (size_t b = 0; b < blocks_; ++b) SHA256_Transform(&work_, tail_ + b * kBlockSize);
    return work_;
  }

  std::array<uint8_t, 32> Digest(uint64_t nonce) {
    const SHA256_CTX& ctx = Run(nonce);
    std::array<uint8_t, 32> out;
    for (size_t i = 0; i < 8; ++i) {
      out[4 * i] = static_cast<uint8_t>(ctx.h[i] >> 24);
      out[4 * i + 1] = static_cast<uint8_t>(ctx.h[i] >> 16);
      out[4 * i + 2] = static_cast<uint8_t>(ctx.h[i] >> 8);
      out[4 * i + 3] = static_cast<uint8_t>(ctx.h[i]);
    }
    return out;
  }

 private:
  SHA256_CTX midstate_{};
  SHA256_CTX work_{};
  alignas(64) uint8_t tail_[2 * kBlockSize]{};
  size_t nonceOffset_ = 0;
  size_t blocks_ = 1;
};

}  // namespace

std::array<uint8_t, 32> TargetForDifficulty(int difficulty) {
  std::array<uint8_t, 32> target;
  target.fill(0xFF);
  if (difficulty <= 0) return target;
  const size_t zeroBytes = std::min<size_t>(static_cast<size_t>(difficulty) / 8, target.size());
  std::fill_n(target.begin(), zeroBytes, 0x00);
  if (difficulty % 8 != 0 && zeroBytes < target.size()) target[zeroBytes] = static_cast<uint8_t>(0xFF >> (difficulty % 8));
  return target;
}

bool MeetsTarget(ByteView hash, const std::array<uint8_t, 32>& target) {
  if (hash.size() != target.size()) return false;
  return !std::lexicographical_compare(target.begin(), target.end(), hash.begin(), hash.end());
}

std::array<uint8_t, 32> PowHash(ByteView challengeData, std::string_view nodeID, uint64_t nonce) {
  Bytes preimage(challengeData.begin(), challengeData.end());
  preimage.insert(preimage.end(), nodeID.begin(), nodeID.end());
  uint8_t nonceBytes[kNonceSize];
  PutBigEndian64(nonceBytes, nonce);
  preimage.insert(preimage.end(), nonceBytes, nonceBytes + kNonceSize);
  return crypto::Sha256(preimage);
}

Result<ProofOfWork> SolveChallenge(const Challenge& c, std::string_view nodeID, const Clock& clock,
                                   const std::atomic<bool>* cancel) {
  const Time start = clock.Now();
  if (start.After(c.expires_at)) return Fail(ErrChallengeExpired);
  // The difficulty is chosen by the peer that sent the challenge.
  if (c.difficulty < 0 || c.difficulty > MaxDifficulty) return Fail(ErrDifficultyOutOfRange);

  // Up to 32 zero bits only the first target word can reject a hash: every
  // later target byte is 0xFF.
  const uint32_t targetWord = BigEndian32(TargetForDifficulty(c.difficulty).data());
  PreimageHasher hasher(c.data, nodeID);
  for (uint64_t base = 0; base < kSolveNonceLimit; base += kSolveClockInterval) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return Fail(ErrSolveCancelled);
    if (clock.Now().Sub(start) > kSolveTimeLimit) return Fail(ErrSolveTimeout);
    const uint64_t end = std::min(base + kSolveClockInterval, kSolveNonceLimit);
    for (uint64_t nonce = base; nonce < end; ++nonce) {
      if (hasher.Run(nonce).h[0] > targetWord) continue;
      const auto digest = hasher.Digest(nonce);
      ProofOfWork proof;
      proof.node_id = std::string(nodeID);
      proof.challenge = c.data;
      proof.nonce = nonce;
      proof.difficulty = c.difficulty;
      proof.hash.assign(digest.begin(), digest.end());
      proof.timestamp = clock.Now();
      return proof;
    }
  }
  return Fail(ErrNoSolution);
}

PoWManager::PoWManager(int difficulty, const Clock& clock)
    : clock_(clock), difficulty_(NormaliseDifficulty(difficulty)) {}

Challenge PoWManager::GenerateChallenge(std::string_view nodeID) {
  const Time now = clock_.Now();
  uint8_t seed[kChallengeDataSize] = {};
  PutBigEndian64(seed, static_cast<uint64_t>(now.UnixNanos()));
  const size_t idBytes = std::min(nodeID.size(), kChallengeDataSize - kNonceSize);
  std::memcpy(seed + kNonceSize, nodeID.data(), idBytes);
  const auto data = crypto::Sha256(ByteView(seed, sizeof seed));

  Challenge c;
  c.data.assign(data.begin(), data.end());
  c.id = HexEncode(ByteView(data.data(), kChallengeIDBytes));
  c.issued_at = now;
  c.expires_at = now.Add(ChallengeExpiry);
  c.for_node_id = std::string(nodeID);

  std::unique_lock lock(mu_);
  c.difficulty = difficulty_;
  challenges_.insert_or_assign(c.id, c);
  pendingProofs_.insert_or_assign(std::string(nodeID), now);
  return c;
}

// A proof counts only for a challenge we issued to that node and that has not
// expired; otherwise one solution, made once, would admit its node everywhere.
Status PoWManager::CheckIssued(const ProofOfWork& proof, const Time& now) const {
  if (proof.challenge.size() != kChallengeDataSize) return Fail(ErrInvalidProof);
  const auto it = challenges_.find(HexEncode(ByteView(proof.challenge.data(), kChallengeIDBytes)));
  if (it == challenges_.end() || it->second.data != proof.challenge || it->second.for_node_id != proof.node_id) {
    return Fail(ErrInvalidProof);
  }
  if (now.After(it->second.expires_at)) return Fail(ErrChallengeExpired);
  return {};
}

Status PoWManager::VerifyProof(const ProofOfWork& proof) {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  if (verifiedNodes_.contains(proof.node_id)) return Fail(ErrAlreadyVerified);
  if (now.Sub(proof.timestamp) > ProofValidityDuration) return Fail(ErrProofExpired);
  if (proof.difficulty < difficulty_) return Fail(ErrDifficultyTooLow);
  if (auto st = CheckIssued(proof, now); !st) return st;
  const auto expected = PowHash(proof.challenge, proof.node_id, proof.nonce);
  if (!std::ranges::equal(proof.hash, expected) || !MeetsTarget(expected, TargetForDifficulty(proof.difficulty))) {
    return Fail(ErrInvalidProof);
  }

  ProofOfWork accepted = proof;
  // A timestamp from the future would keep the node verified for longer than
  // a day; its validity runs from acceptance at the latest.
  if (accepted.timestamp.After(now)) accepted.timestamp = now;
  challenges_.erase(HexEncode(ByteView(proof.challenge.data(), kChallengeIDBytes)));
  verifiedNodes_.insert_or_assign(proof.node_id, std::move(accepted));
  if (auto it = pendingProofs_.find(proof.node_id); it != pendingProofs_.end()) pendingProofs_.erase(it);
  return {};
}

bool PoWManager::IsVerified(std::string_view nodeID) const {
  const Time now = clock_.Now();
  std::shared_lock lock(mu_);
  const auto it = verifiedNodes_.find(nodeID);
  return it != verifiedNodes_.end() && now.Sub(it->second.timestamp) <= ProofValidityDuration;
}

std::string PoWManager::String() const {
  std::shared_lock lock(mu_);
  return fmt::format("PoW[difficulty={}, verified={}, pending={}]", difficulty_, verifiedNodes_.size(),
                     pendingProofs_.size());
}

void PoWManager::CleanUp() {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  std::erase_if(challenges_, [&](const auto& e) { return now.After(e.second.expires_at); });
  std::erase_if(verifiedNodes_, [&](const auto& e) { return now.Sub(e.second.timestamp) > ProofValidityDuration; });
  std::erase_if(pendingProofs_, [&](const auto& e) { return now.Sub(e.second) > kPendingProofLifetime; });
}

int PoWManager::GetDifficulty() const {
  std::shared_lock lock(mu_);
  return difficulty_;
}

void PoWManager::SetDifficulty(int difficulty) {
  std::unique_lock lock(mu_);
  difficulty_ = NormaliseDifficulty(difficulty);
}

}  // namespace vlm::security
