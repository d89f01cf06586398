/*
 * Tests PeerScorer, which keeps per-peer scores and event counters and bans peers through a shared
 * BanList once a count crosses a threshold. Each event type moves the score by a fixed amount,
 * capped at 100, and bumps its own counter. The ban's length and reason depend on how many events
 * of that type the peer has had, and each event past a threshold bans again from the current time.
 * Decay shrinks scores but leaves counters alone. The scorer and the ban list both persist to one
 * data directory and reload on SetDataDir, so counters carry on across restarts.
 */
#include "security/peer_scorer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace vlm::security {
namespace {

using namespace std::chrono_literals;

constexpr auto kDay = std::chrono::hours(24);
// The nonzero nanoseconds check that LastUpdate keeps full precision.
const Time kStart = Time::FromUnix(1'700'000'000, 5);

class PeerScorerTest : public ::testing::Test {
 protected:
  ManualClock clock_{kStart};
  BanList bans_{10000, clock_};
  // The scorer holds a reference to bans_, so bans_ must be declared, and therefore constructed,
  // first.
  PeerScorer scorer_{bans_, clock_};
};

enum class Op { kBad, kInvalidSig, kRateLimit };

struct EscalationCase {
  Op op;
  int count;                // events recorded, all at one instant
  Duration banFor;          // 0: no ban expected
  std::string_view reason;
};

// Every event uses the same peer and address, so both of the ban table's keys can be checked.
void Record(PeerScorer& scorer, Op op) {
  switch (op) {
    case Op::kBad: scorer.RecordBad("peer", "198.51.100.1:4242", "invalid"); break;
    case Op::kInvalidSig: scorer.RecordInvalidSignature("peer", "198.51.100.1:4242"); break;
    case Op::kRateLimit: scorer.RecordRateLimitHit("peer", "198.51.100.1:4242"); break;
  }
}

TEST_F(PeerScorerTest, EscalationThresholdsBanBothKeys) {
  // From the table: bad messages ban at 5 for an hour, at 10 for a day and at 20 for a week.
  // Invalid signatures ban from the first, growing at 2 and 3. Rate-limit hits ban at 10 for five
  // minutes, at 30 for an hour and at 100 for a day.
  const EscalationCase cases[] = {
      {Op::kBad, 4, {}, ""},
      {Op::kBad, 5, 1h, "invalid"},
      {Op::kBad, 9, 1h, "invalid"},
      {Op::kBad, 10, kDay, "invalid"},
      {Op::kBad, 19, kDay, "invalid"},
      {Op::kBad, 20, 7 * kDay, "invalid"},
      {Op::kInvalidSig, 1, 1h, "invalid signature"},
      {Op::kInvalidSig, 2, kDay, "repeated invalid signatures"},
      {Op::kInvalidSig, 3, 30 * kDay, "persistent signature attacks"},
      {Op::kInvalidSig, 7, 30 * kDay, "persistent signature attacks"},
      {Op::kRateLimit, 9, {}, ""},
      {Op::kRateLimit, 10, 5min, "rate limit exceeded"},
      {Op::kRateLimit, 29, 5min, "rate limit exceeded"},
      {Op::kRateLimit, 30, 1h, "flooding"},
      {Op::kRateLimit, 99, 1h, "flooding"},
      {Op::kRateLimit, 100, kDay, "DoS attempt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " x" << c.count);
    // Each case gets a fresh list and scorer, so counts do not accumulate across cases.
    BanList bans(10000, clock_);
    PeerScorer scorer(bans, clock_);
    for (int i = 0; i < c.count; ++i) Record(scorer, c.op);
    for (const char* key : {"peer", "198.51.100.1:4242"}) {
      auto entry = bans.Get(key);
      if (c.banFor == Duration::zero()) {
        EXPECT_FALSE(entry) << key;
        continue;
      }
      ASSERT_TRUE(entry) << key;
      // The ban's length is checked as ExpiresAt minus BannedAt, which does not depend on the
      // clock.
      EXPECT_EQ(entry->ExpiresAt.Sub(entry->BannedAt), c.banFor) << key;
      EXPECT_EQ(entry->Reason, c.reason) << key;
      EXPECT_EQ(entry->PeerID, "peer");
      EXPECT_EQ(entry->IP, "198.51.100.1:4242");
    }
  }
}

TEST_F(PeerScorerTest, BanIsRenewedByEachEventPastThreshold) {
  for (int i = 0; i < 10; ++i) scorer_.RecordRateLimitHit("peer", "addr");
  clock_.Advance(4min);
  scorer_.RecordRateLimitHit("peer", "addr");
  // Ten hits ban for five minutes at kStart. The eleventh, at four minutes, bans again from then,
  // so expiry moves to 4 + 5 = 9 minutes.
  EXPECT_EQ(bans_.Get("peer")->ExpiresAt, kStart.Add(9min));
}

TEST_F(PeerScorerTest, ScoresAndCounters) {
  for (int i = 0; i < 150; ++i) scorer_.RecordGood("peer");
  auto s = scorer_.Get("peer");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->PeerID, "peer");
  EXPECT_EQ(s->Score, 100);  // capped
  EXPECT_EQ(s->GoodMessages, 150);

  clock_.Advance(1min);
  scorer_.RecordBad("peer", "addr", "invalid");
  EXPECT_EQ(scorer_.Get("peer")->LastUpdate, kStart.Add(1min));
  clock_.Advance(1min);
  scorer_.RecordInvalidSignature("peer", "addr");
  scorer_.RecordRateLimitHit("peer", "addr");
  s = scorer_.Get("peer");
  // Each event subtracts its own amount: 10 for a bad message, 50 for an invalid signature and 5
  // for a rate-limit hit.
  EXPECT_EQ(s->Score, 100 - 10 - 50 - 5);
  EXPECT_EQ(s->BadMessages, 1);
  EXPECT_EQ(s->InvalidSigs, 1);
  EXPECT_EQ(s->RateLimitHits, 1);
  EXPECT_EQ(s->LastUpdate, kStart.Add(1min));  // signature and rate-limit events leave it

  EXPECT_FALSE(scorer_.Get("addr"));  // the address only appears in bans
  EXPECT_FALSE(scorer_.Get("stranger"));
}

TEST_F(PeerScorerTest, LowScoreAloneNeverBans) {
  for (int i = 0; i < 4; ++i) scorer_.RecordBad("peer", "addr", "invalid");
  for (int i = 0; i < 9; ++i) scorer_.RecordRateLimitHit("peer", "addr");
  // Four bad messages at -10 and nine hits at -5 give -85, but neither count reaches its
  // threshold.
  EXPECT_EQ(scorer_.Get("peer")->Score, -85);
  EXPECT_FALSE(bans_.IsBanned("peer"));
}

TEST_F(PeerScorerTest, DecayTenHours) {
  for (int i = 0; i < 100; ++i) scorer_.RecordGood("peer");
  scorer_.RecordInvalidSignature("attacker", "addr");
  for (int hour = 0; hour < 10; ++hour) scorer_.Decay();
  // Each Decay multiplies by 0.9, so 100 × 0.9^10 ≈ 34.87, and the -50 from one invalid signature
  // becomes -50 × 0.3486784401.
  EXPECT_NEAR(scorer_.Get("peer")->Score, 34.87, 0.005);
  EXPECT_NEAR(scorer_.Get("attacker")->Score, -50 * 0.3486784401, 1e-9);
  EXPECT_EQ(scorer_.Get("peer")->GoodMessages, 100);  // counters never decay
}

TEST_F(PeerScorerTest, RestartKeepsCountersAndUnexpiredBans) {
  testing::TempDir dir;
  ASSERT_TRUE(bans_.SetDataDir(dir.path()));
  ASSERT_TRUE(scorer_.SetDataDir(dir.path()));
  scorer_.RecordGood("good");
  scorer_.RecordGood("good");
  for (int i = 0; i < 10; ++i) scorer_.RecordRateLimitHit("flooder", "flood-addr");  // 5 minutes
  scorer_.RecordInvalidSignature("forger", "forge-addr");                             // 1 hour
  scorer_.RecordBad("sloppy", "sloppy-addr", "invalid");
  ASSERT_TRUE(bans_.Save());
  ASSERT_TRUE(scorer_.Save());

  // After ten minutes, the five-minute rate-limit ban has expired and is dropped on load, while
  // the hour-long signature ban remains.
  clock_.Advance(10min);
  BanList bans(10000, clock_);
  PeerScorer scorer(bans, clock_);
  ASSERT_TRUE(bans.SetDataDir(dir.path()));
  ASSERT_TRUE(scorer.SetDataDir(dir.path()));
  EXPECT_FALSE(bans.IsBanned("flooder"));
  EXPECT_FALSE(bans.Get("flood-addr"));
  EXPECT_TRUE(bans.IsBanned("forger"));
  EXPECT_TRUE(bans.IsBanned("forge-addr"));

  // All four peers reload, including those whose bans lapsed and the one that was never banned.
  ASSERT_EQ(scorer.Size(), 4u);
  EXPECT_EQ(scorer.Get("good")->GoodMessages, 2);
  // Two good events gave a score of 2, one point per event.
  EXPECT_EQ(scorer.Get("good")->Score, 2);
  EXPECT_EQ(scorer.Get("flooder")->RateLimitHits, 10);
  EXPECT_EQ(scorer.Get("forger")->InvalidSigs, 1);
  EXPECT_EQ(scorer.Get("sloppy")->BadMessages, 1);
  // LastUpdate survives the save and reload at full precision.
  EXPECT_EQ(scorer.Get("sloppy")->LastUpdate, kStart);

  // The counters carry on: the second invalid signature escalates to a day.
  scorer.RecordInvalidSignature("forger", "forge-addr");
  EXPECT_EQ(bans.Get("forger")->Reason, "repeated invalid signatures");
}

TEST_F(PeerScorerTest, SavesExactFile) {
  testing::TempDir dir;
  ASSERT_TRUE(scorer_.SetDataDir(dir.path()));
  ASSERT_TRUE(scorer_.Save());
  EXPECT_EQ(ReadFile(dir.File("peer_scores.json")).value(), "{\n  \"scores\": {}\n}\n");
  scorer_.RecordGood("ab");
  // One good event scores 1, and one decay makes it 0.9, which is written as a plain decimal.
  scorer_.Decay();
  ASSERT_TRUE(scorer_.Save());
  EXPECT_EQ(ReadFile(dir.File("peer_scores.json")).value(),
            "{\n"
            "  \"scores\": {\n"
            "    \"ab\": {\n"
            "      \"PeerID\": \"ab\",\n"
            "      \"Score\": 0.9,\n"
            "      \"GoodMessages\": 1,\n"
            "      \"BadMessages\": 0,\n"
            "      \"InvalidSigs\": 0,\n"
            "      \"RateLimitHits\": 0,\n"
            "      \"LastUpdate\": \"2023-11-14T22:13:20.000000005Z\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST_F(PeerScorerTest, LoadReplacesTableAndCorruptFileIsKeptAside) {
  testing::TempDir dir;
  AtomicFile writer;
  // A null scores table is valid, and loading it empties the table.
  ASSERT_TRUE(writer.Write(dir.File("peer_scores.json"), "{\"scores\": null}", 0600));
  scorer_.RecordGood("before");
  ASSERT_TRUE(scorer_.SetDataDir(dir.path()));
  EXPECT_EQ(scorer_.Size(), 0u);  // a null table replaces what was there

  scorer_.RecordGood("kept");
  // A string Score fails to parse. SetDataDir then fails, keeps the in-memory table and moves the
  // file aside.
  ASSERT_TRUE(writer.Write(dir.File("peer_scores.json"), "{\"scores\": {\"x\": {\"Score\": \"high\"}}}", 0600));
  EXPECT_FALSE(scorer_.SetDataDir(dir.path()));
  EXPECT_TRUE(scorer_.Get("kept"));
  EXPECT_FALSE(PathExists(dir.File("peer_scores.json")));
  // The directory stays set after the failed load, so Save recreates the file.
  ASSERT_TRUE(scorer_.Save());
  EXPECT_TRUE(PathExists(dir.File("peer_scores.json")));
}

// Scorer events ban while the scorer's lock is held; saves and ban checks run
// at the same time. A wrong lock order would hang here.
TEST_F(PeerScorerTest, ConcurrentEventsSavesAndChecks) {
  testing::TempDir dir;
  ASSERT_TRUE(bans_.SetDataDir(dir.path()));
  ASSERT_TRUE(scorer_.SetDataDir(dir.path()));
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Peers are picked modulo 17, so the threads share peers and contend on the same entries.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string peer = "peer" + std::to_string((t * 300 + i) % 17);
        scorer_.RecordInvalidSignature(peer, "addr" + std::to_string(i % 5));
        scorer_.RecordBad(peer, "addr", "invalid");
        scorer_.RecordGood(peer);
      }
    });
  }
  // This thread runs saves, ban checks, cleanup and decay until the workers finish.
  threads.emplace_back([&] {
    while (!done) {
      ASSERT_TRUE(bans_.Save());
      ASSERT_TRUE(scorer_.Save());
      bans_.IsBanned("peer1");
      bans_.CleanUp();
      scorer_.Decay();
    }
  });
  // The workers are joined first and only then is done set, so the last save loop sees every
  // event.
  for (int t = 0; t < 3; ++t) threads[t].join();
  done = true;
  threads.back().join();
  ASSERT_TRUE(scorer_.Save());

  PeerScorer reloaded(bans_, clock_);
  ASSERT_TRUE(reloaded.SetDataDir(dir.path()));
  int64_t sigs = 0;
  // Three threads each record 300 invalid signatures, so the sum must be 900 with no lost updates.
  // Counters do not decay, so the concurrent Decay cannot change the sum.
  for (int p = 0; p < 17; ++p) sigs += reloaded.Get("peer" + std::to_string(p))->InvalidSigs;
  EXPECT_EQ(sigs, 900);
}

}  // namespace
}  // namespace vlm::security
