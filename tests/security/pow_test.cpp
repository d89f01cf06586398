/*
 * Tests the proof-of-work code. TargetForDifficulty turns a difficulty into a 32-byte target,
 * MeetsTarget compares a hash against it, and SolveChallenge searches nonces upward from zero for
 * the first whose PowHash over the challenge data and node ID meets the target. PoWManager issues
 * challenges bound to a node with a ten-minute expiry. VerifyProof checks a proof in a fixed order
 * and then marks the node verified for a day, and CleanUp later drops expired challenges,
 * verifications and stale pending entries. Clocks are injected so that expiries and the solver's
 * timeout can be stepped exactly, and golden vectors pin the exact hashes.
 */
#include "security/pow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "testing/golden.h"

namespace vlm::security {
namespace {

using namespace std::chrono_literals;

// The 250ns offset shows that JSON timestamps keep their nanoseconds.
const Time kStart = Time::FromUnix(1'700'000'000, 250);
// Node IDs are 64 characters long.
const std::string kNodeA(64, 'a');
const std::string kNodeB(64, 'b');

Bytes ToVec(const std::array<uint8_t, 32>& a) { return Bytes(a.begin(), a.end()); }

int64_t GoldenInt(std::string_view section, std::string_view key) {
  const auto v = testing::Golden().root().Find(section)->Find(key);
  // The golden JSON may store the value as signed or unsigned, and both are read as int64.
  return v->type() == json::Type::kUint64 ? static_cast<int64_t>(v->GetUint64()) : v->GetInt64();
}

// A clock that moves `step` forward each time it is read, and counts reads.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(Duration step) : step_(step) {}
  // Every read advances the clock before returning, so no two reads give the same time. reads
  // counts the calls so that tests can see how often the solver checks the clock.
  Time Now() const override {
    ++reads;
    now_ = now_.Add(step_);
    return now_;
  }
  mutable int reads = 0;

 private:
  Duration step_;
  mutable Time now_ = kStart;
};

Challenge OpenChallenge(Bytes data, int difficulty) {
  Challenge c;
  c.data = std::move(data);
  c.difficulty = difficulty;
  // The expiry is a day away, so the solver's expiry check never fires in these tests.
  c.expires_at = kStart.Add(24h);
  return c;
}

TEST(PowTargetTest, MatchesGoldenVectors) {
  for (int d : {0, 1, 12, 20, 32}) {
    EXPECT_EQ(ToVec(TargetForDifficulty(d)), testing::GoldenHex({"pow", "targets_hex", std::to_string(d)})) << d;
  }
  // A difficulty of 256 leading zero bits leaves an all-zero target, and a negative difficulty
  // gives an all-0xFF target.
  auto t = TargetForDifficulty(256);
  EXPECT_EQ(ToVec(t), Bytes(32, 0));
  EXPECT_EQ(ToVec(TargetForDifficulty(-3)), Bytes(32, 0xFF));
}

TEST(PowTargetTest, MeetsTargetComparesBytes) {
  const auto target = TargetForDifficulty(12);  // 00 0F FF ...
  Bytes hash(32, 0xFF);
  hash[0] = 0x00;
  hash[1] = 0x0F;
  EXPECT_TRUE(MeetsTarget(hash, target));  // equal meets
  hash[1] = 0x10;
  hash.back() = 0;
  // The hash fails even though its last byte is smaller, because comparison goes byte by byte from
  // the front and the second byte is larger.
  EXPECT_FALSE(MeetsTarget(hash, target));
  EXPECT_TRUE(MeetsTarget(Bytes(32, 0), target));
  // A hash shorter than 32 bytes never meets the target.
  EXPECT_FALSE(MeetsTarget(Bytes(31, 0), target));
}

TEST(SolveChallengeTest, GoldenFirstNonce) {
  Challenge c = OpenChallenge(testing::GoldenHex({"pow", "challenge_data_hex"}), GoldenInt("pow", "difficulty"));
  const std::string node = testing::GoldenString({"pow", "node_id"});
  ManualClock clock(kStart);
  auto proof = SolveChallenge(c, node, clock);
  ASSERT_TRUE(proof) << ErrorText(proof);
  EXPECT_EQ(proof->nonce, static_cast<uint64_t>(GoldenInt("pow", "first_nonce")));
  EXPECT_EQ(proof->hash, testing::GoldenHex({"pow", "hash_hex"}));
  EXPECT_EQ(proof->node_id, node);
  EXPECT_EQ(proof->challenge, c.data);
  EXPECT_EQ(proof->difficulty, 16);
  // The timestamp is read from the clock, which for a ManualClock stays at kStart.
  EXPECT_EQ(proof->timestamp, kStart);
  // The solver leaves the proof unsigned.
  EXPECT_TRUE(proof->signature.empty());
}

// The solver hashes from a saved midstate; whatever the preimage length (and
// so wherever the nonce and padding fall), it must agree with plain SHA-256
// and find the first nonce that meets the target.
TEST(SolveChallengeTest, AgreesWithPlainHashForEveryLayout) {
  // Each pair gives a data length and a node ID length, ranging from both empty up to a 200-byte
  // ID.
  const std::pair<size_t, size_t> layouts[] = {{32, 64}, {0, 0},  {0, 1},   {20, 36}, {30, 30},
                                                {32, 23}, {32, 15}, {64, 0}, {100, 27}, {1, 200}};
  ManualClock clock(kStart);
  for (auto [dataLen, idLen] : layouts) {
    SCOPED_TRACE(::testing::Message() << dataLen << "+" << idLen);
    Bytes data(dataLen);
    for (size_t i = 0; i < dataLen; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string node(idLen, 'f');
    auto proof = SolveChallenge(OpenChallenge(data, 6), node, clock);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->hash, ToVec(PowHash(data, node, proof->nonce)));
    EXPECT_TRUE(MeetsTarget(proof->hash, TargetForDifficulty(6)));
    // Every lower nonce is checked to fail, which shows the solver returned the first match.
    for (uint64_t n = 0; n < proof->nonce; ++n) {
      ASSERT_FALSE(MeetsTarget(ToVec(PowHash(data, node, n)), TargetForDifficulty(6))) << n;
    }
  }
}

TEST(SolveChallengeTest, DifficultyZeroTakesNonceZero) {
  ManualClock clock(kStart);
  auto proof = SolveChallenge(OpenChallenge(Bytes(32, 9), 0), kNodeA, clock);
  ASSERT_TRUE(proof);
  // At difficulty 0 the target is all 0xFF, so the first hash tried meets it.
  EXPECT_EQ(proof->nonce, 0u);
}

TEST(SolveChallengeTest, RefusesWhatCannotBeSolved) {
  ManualClock clock(kStart);
  Challenge expired = OpenChallenge(Bytes(32, 1), 4);
  expired.expires_at = kStart.Add(-1ns);
  EXPECT_EQ(SolveChallenge(expired, kNodeA, clock).error(), ErrChallengeExpired);
  EXPECT_EQ(SolveChallenge(expired, kNodeA, clock).error().text(), "challenge expired");
  expired.expires_at = kStart;  // the expiry instant itself may still be solved
  EXPECT_TRUE(SolveChallenge(expired, kNodeA, clock));

  // Difficulties of 33 and above, and negative ones, are out of range for the solver, even though
  // TargetForDifficulty accepts them.
  for (int d : {33, 64, 1000, -1}) {
    auto r = SolveChallenge(OpenChallenge(Bytes(32, 1), d), kNodeA, clock);
    ASSERT_FALSE(r) << d;
    EXPECT_EQ(r.error(), ErrDifficultyOutOfRange) << d;
  }
}

TEST(SolveChallengeTest, ReadsClockEveryMillionAttemptsAndTimesOut) {
  SteppingClock quick(1ns);
  ASSERT_TRUE(SolveChallenge(OpenChallenge(Bytes(32, 3), 8), kNodeA, quick));
  EXPECT_EQ(quick.reads, 3);  // start, attempt 0, timestamp

  // Six minutes pass per read: the check at attempt 1,000,000 sees twelve.
  SteppingClock slow(6min);
  // All-zero data at difficulty 32 is not solved within a million attempts, so the solver reaches
  // its periodic clock check.
  auto r = SolveChallenge(OpenChallenge(Bytes(32, 0), 32), kNodeA, slow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrSolveTimeout);
  EXPECT_EQ(r.error().text(), "solving timeout - difficulty too high");
  // There are three reads: the start, attempt 0, and attempt 1,000,000, where the timeout is
  // found. No timestamp is read after a failure.
  EXPECT_EQ(slow.reads, 3);
}

TEST(PoWManagerTest, DifficultyIsNormalised) {
  // A difficulty above 32 is clamped to 32, zero or a negative value falls back to the default of
  // 20, and values in range are kept.
  const std::pair<int, int> cases[] = {{40, 32}, {32, 32}, {0, 20}, {-5, 20}, {1, 1}, {20, 20}};
  for (auto [given, want] : cases) {
    PoWManager m(given);
    EXPECT_EQ(m.GetDifficulty(), want) << given;
    // SetDifficulty applies the same rule as the constructor.
    m.SetDifficulty(given);
    EXPECT_EQ(m.GetDifficulty(), want) << given;
  }
}

TEST(PoWManagerTest, GenerateChallenge) {
  ManualClock clock(kStart);
  PoWManager m(12, clock);
  const Challenge c = m.GenerateChallenge("0123456789abcdef0123456789abcdef");

  uint8_t seed[32] = {};
  const uint64_t nanos = static_cast<uint64_t>(kStart.UnixNanos());
  // The seed holds the issue time as big-endian Unix nanoseconds in bytes 0 to 7, followed by the
  // node ID's first 24 characters. Its SHA-256 becomes the challenge data, so the data depends
  // only on the time and the node ID.
  for (int i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(nanos >> (56 - 8 * i));
  std::memcpy(seed + 8, "0123456789abcdef01234567", 24);
  EXPECT_EQ(c.data, ToVec(crypto::Sha256(ByteView(seed, 32))));
  // The ID is the hex of the data's first 16 bytes.
  EXPECT_EQ(c.id, HexEncode(ByteView(c.data.data(), 16)));
  EXPECT_EQ(c.difficulty, 12);
  EXPECT_EQ(c.issued_at, kStart);
  EXPECT_EQ(c.expires_at, kStart.Add(10min));
  EXPECT_EQ(c.for_node_id, "0123456789abcdef0123456789abcdef");
  // Generating a challenge adds one pending entry.
  EXPECT_EQ(m.String(), "PoW[difficulty=12, verified=0, pending=1]");

  // In JSON, bytes are Base64 and times keep their nanoseconds, with trailing zeros dropped.
  EXPECT_EQ(json::Marshal(c), "{\"id\":\"" + c.id + "\",\"data\":\"" + Base64Encode(c.data) +
                                  "\",\"difficulty\":12,\"issued_at\":\"2023-11-14T22:13:20.00000025Z\","
                                  "\"expires_at\":\"2023-11-14T22:23:20.00000025Z\",\"for_node_id\":"
                                  "\"0123456789abcdef0123456789abcdef\"}");
  Challenge back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(c), back));
  EXPECT_EQ(back.data, c.data);
  EXPECT_EQ(back.expires_at, c.expires_at);
}

TEST(PoWManagerTest, ProofJsonKeepsNonceExact) {
  ProofOfWork p;
  p.node_id = "ab";
  p.challenge = {1, 2};
  // This is the largest uint64, and the JSON must write it as an exact integer.
  p.nonce = 18446744073709551615u;
  p.difficulty = 20;
  p.hash = {3, 4};
  p.timestamp = Time::FromUnix(1'700'000'000);
  const std::string text = json::Marshal(p);
  EXPECT_EQ(text,
            "{\"node_id\":\"ab\",\"challenge\":\"AQI=\",\"nonce\":18446744073709551615,\"difficulty\":20,"
            "\"hash\":\"AwQ=\",\"timestamp\":\"2023-11-14T22:13:20Z\",\"signature\":null}");
  ProofOfWork back;
  ASSERT_TRUE(json::Unmarshal(text, back));
  EXPECT_EQ(back.nonce, p.nonce);
}

class PoWManagerVerifyTest : public ::testing::Test {
 protected:
  static constexpr int kDifficulty = 8;
  ManualClock clock_{kStart};
  PoWManager manager_{kDifficulty, clock_};

  ProofOfWork Solve(const Challenge& c, const std::string& node) {
    auto proof = SolveChallenge(c, node, clock_);
    EXPECT_TRUE(proof) << ErrorText(proof);
    return *proof;
  }
  ProofOfWork FreshProof(const std::string& node) { return Solve(manager_.GenerateChallenge(node), node); }
};

TEST_F(PoWManagerVerifyTest, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(ProofOfWork&, ManualClock&, PoWManager&)> tamper;
    std::optional<Error> want;
  };
  // Each case tampers with a valid proof. The cases named with "before" show the check order: the
  // timestamp's age comes before the difficulty, and the difficulty before the hash.
  const Case cases[] = {
      {"valid", [](auto&, auto&, auto&) {}, std::nullopt},
      {"exactly a day old", [](ProofOfWork& p, auto&, auto&) { p.timestamp = kStart.Add(-24h); }, std::nullopt},
      {"expired before too low",
       [](ProofOfWork& p, auto&, auto&) {
         p.timestamp = kStart.Add(-24h - 1ns);
         p.difficulty = 1;
       },
       ErrProofExpired},
      {"too low before the hash",
       [](ProofOfWork& p, auto&, auto&) {
         p.difficulty = kDifficulty - 1;
         p.hash.resize(31);
       },
       ErrDifficultyTooLow},
      {"31-byte hash", [](ProofOfWork& p, auto&, auto&) { p.hash.resize(31); }, ErrInvalidProof},
      {"wrong hash", [](ProofOfWork& p, auto&, auto&) { p.hash[31] ^= 1; }, ErrInvalidProof},
      {"other nonce", [](ProofOfWork& p, auto&, auto&) { p.nonce++; }, ErrInvalidProof},
      {"claims more work than done", [](ProofOfWork& p, auto&, auto&) { p.difficulty = 30; }, ErrInvalidProof},
      {"names another node", [](ProofOfWork& p, auto&, auto&) { p.node_id = kNodeB; }, ErrInvalidProof},
      {"self-made challenge",
       [](ProofOfWork& p, ManualClock& clock, auto&) {
         // A challenge the manager never issued is rejected, even with a valid solution.
         p = *SolveChallenge(OpenChallenge(Bytes(32, 0x5A), kDifficulty), kNodeA, clock);
       },
       ErrInvalidProof},
      {"challenge issued to another node",
       [](ProofOfWork& p, ManualClock& clock, PoWManager& m) {
         // A challenge issued for kNodeB but solved as kNodeA fails the binding check.
         p = *SolveChallenge(m.GenerateChallenge(kNodeB), kNodeA, clock);
       },
       ErrInvalidProof},
      {"challenge expired before the proof came",
       [](ProofOfWork&, ManualClock& clock, auto&) { clock.Advance(10min + 1ns); },
       ErrChallengeExpired},
  };
  for (const auto& c : cases) {
    ManualClock clock(kStart);
    PoWManager m(kDifficulty, clock);
    ProofOfWork proof = *SolveChallenge(m.GenerateChallenge(kNodeA), kNodeA, clock);
    c.tamper(proof, clock, m);
    auto st = m.VerifyProof(proof);
    if (!c.want) {
      EXPECT_TRUE(st) << c.name << ": " << ErrorText(st);
      EXPECT_TRUE(m.IsVerified(proof.node_id)) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), *c.want) << c.name << ": " << st.error().text();
      EXPECT_FALSE(m.IsVerified(kNodeA)) << c.name;
    }
  }
}

TEST_F(PoWManagerVerifyTest, VerifiedForOneDayThenRefusedUntilCleanUp) {
  ASSERT_TRUE(manager_.VerifyProof(FreshProof(kNodeA)));
  EXPECT_TRUE(manager_.IsVerified(kNodeA));
  // A verified node needs no proof, while an unknown node does.
  EXPECT_FALSE(manager_.RequireProof(kNodeA));
  EXPECT_TRUE(manager_.RequireProof(kNodeB));
  EXPECT_EQ(manager_.String(), "PoW[difficulty=8, verified=1, pending=0]");

  auto again = manager_.VerifyProof(FreshProof(kNodeA));  // correct, but not needed
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrAlreadyVerified);
  EXPECT_EQ(again.error().text(), "node already verified");

  clock_.Advance(24h);
  // Verification lasts 24 hours, and the end instant itself still counts.
  EXPECT_TRUE(manager_.IsVerified(kNodeA));
  clock_.Advance(1ns);
  EXPECT_FALSE(manager_.IsVerified(kNodeA));
  EXPECT_TRUE(manager_.RequireProof(kNodeA));
  // An expired verification still blocks a new proof until CleanUp removes it.
  EXPECT_EQ(manager_.VerifyProof(FreshProof(kNodeA)).error(), ErrAlreadyVerified);

  manager_.CleanUp();
  ASSERT_TRUE(manager_.VerifyProof(FreshProof(kNodeA)));
  EXPECT_TRUE(manager_.IsVerified(kNodeA));
}

TEST_F(PoWManagerVerifyTest, ChallengeIsSpentByItsProof) {
  const Challenge c = manager_.GenerateChallenge(kNodeA);
  const ProofOfWork proof = Solve(c, kNodeA);
  ASSERT_TRUE(manager_.VerifyProof(proof));
  clock_.Advance(24h + 1ns);
  manager_.CleanUp();
  ProofOfWork replay = proof;
  replay.timestamp = clock_.Now();
  // After CleanUp the spent challenge is unknown, so a replay with a fresh timestamp is rejected
  // as invalid instead of verifying again.
  EXPECT_EQ(manager_.VerifyProof(replay).error(), ErrInvalidProof);
}

TEST_F(PoWManagerVerifyTest, FutureTimestampCountsFromAcceptance) {
  ProofOfWork proof = FreshProof(kNodeA);
  // A timestamp a year ahead passes the age check. The day of verification counts from acceptance,
  // not from the proof's timestamp.
  proof.timestamp = kStart.Add(24h * 365);
  ASSERT_TRUE(manager_.VerifyProof(proof));
  clock_.Advance(24h + 1ns);
  EXPECT_FALSE(manager_.IsVerified(kNodeA));
  manager_.CleanUp();
  EXPECT_EQ(manager_.String(), "PoW[difficulty=8, verified=0, pending=0]");
}

TEST_F(PoWManagerVerifyTest, CleanUpDropsExpiredChallengesAndOldPending) {
  const ProofOfWork proof = FreshProof(kNodeA);
  clock_.Advance(10min + 1ns);
  // The proof arrives after its challenge has expired.
  EXPECT_EQ(manager_.VerifyProof(proof).error(), ErrChallengeExpired);
  manager_.CleanUp();
  EXPECT_EQ(manager_.VerifyProof(proof).error(), ErrInvalidProof);  // no longer known at all

  // The pending entry outlives its challenge and lasts 20 minutes from issue, with the end instant
  // included.
  EXPECT_EQ(manager_.String(), "PoW[difficulty=8, verified=0, pending=1]");
  clock_.Advance(10min - 1ns);  // exactly 20 minutes after the challenge: still pending
  manager_.CleanUp();
  EXPECT_EQ(manager_.String(), "PoW[difficulty=8, verified=0, pending=1]");
  clock_.Advance(1ns);
  manager_.CleanUp();
  EXPECT_EQ(manager_.String(), "PoW[difficulty=8, verified=0, pending=0]");
}

TEST_F(PoWManagerVerifyTest, RoundTripAtNodeDifficulty) {
  // DefaultDifficulty is 20, and a full solve at that level exercises the real parameters end to
  // end.
  PoWManager m(DefaultDifficulty, clock_);
  const Challenge c = m.GenerateChallenge(kNodeB);
  EXPECT_EQ(c.difficulty, 20);
  auto proof = SolveChallenge(c, kNodeB, clock_);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(MeetsTarget(proof->hash, TargetForDifficulty(20)));
  ASSERT_TRUE(m.VerifyProof(*proof));
  EXPECT_TRUE(m.IsVerified(kNodeB));
}

}  // namespace
}  // namespace vlm::security
