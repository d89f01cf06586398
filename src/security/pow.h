// Hash puzzles that admit new peers: find a 64-bit nonce such that
// SHA-256(challenge data || node ID text || nonce big-endian) has at least
// `difficulty` leading zero bits. PoWManager issues challenges and remembers
// who proved work in the last 24 hours; SolveChallenge answers a challenge
// received from another node.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace vlm::security {

inline constexpr int DefaultDifficulty = 20;
inline constexpr int MaxDifficulty = 32;
inline constexpr Duration ChallengeExpiry = std::chrono::minutes(10);
inline constexpr Duration ProofValidityDuration = std::chrono::hours(24);
// Pending entries are forgotten by CleanUp after this long.
inline constexpr Duration kPendingProofLifetime = std::chrono::minutes(20);

// The solver gives up after this long (checked every kSolveClockInterval
// attempts) or when the nonce reaches kSolveNonceLimit.
inline constexpr Duration kSolveTimeLimit = std::chrono::minutes(10);
inline constexpr uint64_t kSolveClockInterval = 1'000'000;
inline constexpr uint64_t kSolveNonceLimit = uint64_t{1} << 40;

inline constexpr size_t kChallengeDataSize = 32;
inline constexpr size_t kChallengeIDBytes = 16;

inline const Error ErrChallengeExpired = Error::New("challenge expired");
inline const Error ErrProofExpired = Error::New("proof of work expired");
inline const Error ErrDifficultyTooLow = Error::New("difficulty too low");
inline const Error ErrAlreadyVerified = Error::New("node already verified");
inline const Error ErrInvalidProof = Error::New("invalid proof of work");
inline const Error ErrSolveTimeout = Error::New("solving timeout - difficulty too high");
inline const Error ErrSolveCancelled = Error::New("solving cancelled");
inline const Error ErrNoSolution = Error::New("failed to find solution");
// A challenge whose difficulty the solver could never meet in time (or is negative).
inline const Error ErrDifficultyOutOfRange = Error::New("challenge difficulty out of range (0 to 32)");

struct Challenge {
  std::string id;  // hex of data[0..16)
  Bytes data;
  int difficulty = 0;
  Time issued_at;
  Time expires_at;
  std::string for_node_id;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &Challenge::id), json::F("data", &Challenge::data),
                        json::F("difficulty", &Challenge::difficulty), json::F("issued_at", &Challenge::issued_at),
                        json::F("expires_at", &Challenge::expires_at),
                        json::F("for_node_id", &Challenge::for_node_id));
  }
};

struct ProofOfWork {
  std::string node_id;
  Bytes challenge;  // the challenge data that was solved
  uint64_t nonce = 0;
  int difficulty = 0;
  Bytes hash;
  Time timestamp;
  Bytes signature;  // set by the prover over the proof without it; not examined here

  static constexpr auto JsonFields() {
    return json::Fields(json::F("node_id", &ProofOfWork::node_id), json::F("challenge", &ProofOfWork::challenge),
                        json::F("nonce", &ProofOfWork::nonce), json::F("difficulty", &ProofOfWork::difficulty),
                        json::F("hash", &ProofOfWork::hash), json::F("timestamp", &ProofOfWork::timestamp),
                        json::F("signature", &ProofOfWork::signature));
  }
};

// 32 bytes: `difficulty` leading zero bits, then all ones. A hash meets it when
// it compares less than or equal, byte by byte.
std::array<uint8_t, 32> TargetForDifficulty(int difficulty);
bool MeetsTarget(ByteView hash, const std::array<uint8_t, 32>& target);
// SHA-256 of challenge data || node ID text || nonce (8 bytes big-endian).
std::array<uint8_t, 32> PowHash(ByteView challengeData, std::string_view nodeID, uint64_t nonce);

// Tries nonces 0, 1, 2, ... and returns the first that meets the challenge's
// difficulty. Holds no lock; any number may run at once. When `cancel` is
// given and becomes true, the solver gives up with ErrSolveCancelled at its
// next clock check (so a node can shut down without waiting for a solve).
Result<ProofOfWork> SolveChallenge(const Challenge& c, std::string_view nodeID,
                                   const Clock& clock = SystemClock::Instance(),
                                   const std::atomic<bool>* cancel = nullptr);

class PoWManager {
 public:
  // A difficulty below 1 becomes DefaultDifficulty, one above MaxDifficulty
  // becomes MaxDifficulty.
  explicit PoWManager(int difficulty, const Clock& clock = SystemClock::Instance());

  Challenge GenerateChallenge(std::string_view nodeID);
  // Accepts a proof for a challenge this manager issued to the proof's node
  // and records the node as verified.
  Status VerifyProof(const ProofOfWork& proof);
  // True while the node holds an accepted proof at most 24 hours old.
  bool IsVerified(std::string_view nodeID) const;
  bool RequireProof(std::string_view nodeID) const { return !IsVerified(nodeID); }
  std::string String() const;
  // Drops expired challenges, proofs older than 24 hours and pending entries
  // older than 20 minutes; the node runs it every minute.
  void CleanUp();
  int GetDifficulty() const;
  // Normalised like the constructor's argument.
  void SetDifficulty(int difficulty);

 private:
  template <class V>
  using Table = StringMap<V>;

  Status CheckIssued(const ProofOfWork& proof, const Time& now) const;  // requires mu_ held

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  int difficulty_;                           // guarded by mu_
  Table<Challenge> challenges_;              // by challenge ID; guarded by mu_
  Table<ProofOfWork> verifiedNodes_;         // by node ID; guarded by mu_
  Table<Time> pendingProofs_;                // node ID -> last challenge issued; guarded by mu_
};

}  // namespace vlm::security
