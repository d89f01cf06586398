/*
 * Unit tests for the DHT's routing table and closest-node search. Each DHT is built from the
 * golden public key and a manual clock, so IDs and timestamps repeat from run to run. The helpers
 * build IDs that first differ from the local ID at a chosen bit. The bucket index equals the
 * leading zero bits of the XOR distance, so each such ID lands in a known bucket. Tests add nodes
 * through AddNode, then read back buckets, node counts and FindClosestNodes results, advancing the
 * clock between adds to check LastSeen and expiry. The last test runs adds and searches on one DHT
 * from four threads at once.
 */
#include <gtest/gtest.h>

#include <bit>
#include <thread>

#include "base/random.h"
#include "dht/dht.h"
#include "testing/golden.h"

namespace vlm::dht {
namespace {

// Fixed start time for the manual clock; LastSeen values in the tests are compared against it.
const Time kStart = Time::FromUnix(1765861675);

// The first kIDSize bytes of the golden public key, the same value MakeDHT passes as
// Config::LocalID.
Bytes LocalID() {
  Bytes pub = testing::GoldenPublicKey();
  return Bytes(pub.begin(), pub.begin() + kIDSize);
}

// An ID that first differs from the local ID at bit `bit` (0 = most significant
// bit of byte 0), with `tail` in its last byte when the flipped bit is elsewhere.
Bytes IDAtBit(int bit, uint8_t tail = 0) {
  Bytes id = LocalID();
  // The tail goes into the last byte only when the flipped bit lies in another byte, so the first
  // difference stays at `bit`. For example, IDAtBit(1, 0xFF) flips bit 1 of byte 0 and every bit
  // of the last byte, and its bucket is still 1.
  if (bit / 8 != static_cast<int>(kIDSize) - 1) id.back() ^= tail;
  // 0x80 >> (bit % 8) counts from the most significant end of the byte; bit 77 is byte 9 with mask
  // 0x04.
  id[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
  return id;
}

// The ID is padded with `fill` up to 32 bytes, so different fills give different keys for the same
// ID.
Bytes KeyFor(ByteView id, uint8_t fill = 0xAA) {
  Bytes key(id.begin(), id.end());
  key.resize(32, fill);
  return key;
}

class DHTTest : public ::testing::Test {
 protected:
  // A K of 0 is passed through unchanged, so the DHT picks its default, which the first test shows
  // is 20.
  DHT MakeDHT(int k = 0) {
    Config cfg;
    cfg.LocalID = LocalID();
    cfg.LocalPubKey = testing::GoldenPublicKey();
    cfg.K = k;
    return DHT(cfg, nullptr, clock_);
  }
  // Every DHT the fixture makes shares this clock, so Advance moves time for AddNode and
  // CleanExpired alike.
  ManualClock clock_{kStart};
};

// Zero config fields get defaults on construction (K 20, Alpha 3, RecordTTL 24 hours), while
// RefreshInterval stays zero.
TEST_F(DHTTest, ZeroSettingsTakeDefaults) {
  DHT dht = MakeDHT();
  EXPECT_EQ(dht.K(), 20);
  EXPECT_EQ(dht.routingTable().K(), 20);
  EXPECT_EQ(dht.config().Alpha, 3);
  EXPECT_EQ(dht.config().RecordTTL, std::chrono::hours(24));
  EXPECT_EQ(dht.config().RefreshInterval, Duration::zero());
}

TEST_F(DHTTest, BucketIndexCountsLeadingZeroBitsOfDistance) {
  DHT dht = MakeDHT();
  const RoutingTable& table = dht.routingTable();
  struct Case {
    const char* name;
    Bytes id;
    int want;
  } cases[] = {
      {"first bit differs", IDAtBit(0), 0},
      {"second bit", IDAtBit(1, 0xFF), 1},
      {"byte 1 top bit", IDAtBit(8), 8},
      {"bit 77", IDAtBit(77, 0x01), 77},
      {"last bit differs", IDAtBit(159), 159},
      {"local ID itself", LocalID(), 159},
      {"short ID keeps the local tail", Bytes{static_cast<uint8_t>(LocalID()[0] ^ 0x10)}, 3},
      {"empty ID leaves the local ID as distance", Bytes{}, std::countl_zero(LocalID()[0])},
  };
  // A zero distance (the local ID) still maps to the last bucket, 159. Bytes missing from a short
  // ID count as zero, so the local ID itself shows through. A one-byte ID differing by 0x10 gives
  // index 3, and an empty ID gives the leading zeros of the local ID's first byte.
  for (const auto& c : cases) EXPECT_EQ(table.BucketIndex(c.id), c.want) << c.name;
}

TEST_F(DHTTest, FullBucketKeepsTheFirstK) {
  DHT dht = MakeDHT(20);
  // Tails start at 1 so every ID is distinct. The 21st add to full bucket 0 is dropped rather than
  // evicting an earlier entry.
  for (int i = 0; i < 21; ++i) dht.AddNode(IDAtBit(0, static_cast<uint8_t>(i + 1)), KeyFor(IDAtBit(0)));
  const auto bucket = dht.routingTable().Bucket(0);
  ASSERT_EQ(bucket.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(bucket[static_cast<size_t>(i)].ID, IDAtBit(0, static_cast<uint8_t>(i + 1)));
  EXPECT_EQ(dht.NodeCount(), 20u);
  dht.AddNode(IDAtBit(1), KeyFor(IDAtBit(1)));  // other buckets still have room
  EXPECT_EQ(dht.NodeCount(), 21u);
}

TEST_F(DHTTest, ReAddKeepsPlaceAndTakesNewKey) {
  DHT dht = MakeDHT();
  const Bytes a = IDAtBit(5, 1), b = IDAtBit(5, 2), c = IDAtBit(5, 3);
  for (const Bytes& id : {a, b, c}) dht.AddNode(id, KeyFor(id));
  // Moves time on so a's refreshed LastSeen can be told apart from the kStart of b and c.
  clock_.Advance(std::chrono::seconds(30));
  dht.AddNode(a, KeyFor(a, 0x55));
  const auto bucket = dht.routingTable().Bucket(5);
  ASSERT_EQ(bucket.size(), 3u);
  // A re-added node keeps its slot instead of moving to the end, but takes the new key and time.
  EXPECT_EQ(bucket[0].ID, a);
  EXPECT_EQ(bucket[0].PubKey, KeyFor(a, 0x55));
  EXPECT_EQ(bucket[0].LastSeen, clock_.Now());
  EXPECT_EQ(bucket[1].LastSeen, kStart);
  EXPECT_EQ(bucket[2].ID, c);
}

TEST_F(DHTTest, IgnoresLocalAndMalformedEntries) {
  DHT dht = MakeDHT();
  dht.AddNode(LocalID(), KeyFor(LocalID()));
  // IDs whose length is not kIDSize, shorter or longer, are refused, as are keys other than 32
  // bytes and the local ID itself.
  dht.AddNode(Bytes(19, 1), KeyFor(Bytes(19, 1)));
  dht.AddNode(Bytes(32, 1), Bytes(32, 1));
  dht.AddNode(IDAtBit(3), Bytes(31, 1));
  dht.AddNode(IDAtBit(3), Bytes{});
  EXPECT_EQ(dht.NodeCount(), 0u);
}

TEST_F(DHTTest, ClosestNodesComeFirst) {
  DHT dht = MakeDHT();
  std::vector<Bytes> ids;
  for (int bit : {0, 9, 40, 100, 150, 159}) ids.push_back(IDAtBit(bit));
  for (const Bytes& id : ids) dht.AddNode(id, KeyFor(id));

  // From the local ID, deeper buckets are closer.
  auto all = dht.FindClosestNodes(LocalID(), 100);
  ASSERT_EQ(all.size(), ids.size());
  // Seen from the local ID, the entry differing at bit 159 is closest, so the result is the
  // insertion order reversed.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].ID, ids[ids.size() - 1 - i]);

  // Toward an entry's own ID, that entry first.
  auto near9 = dht.FindClosestNodes(ids[1], 2);
  ASSERT_EQ(near9.size(), 2u);
  EXPECT_EQ(near9[0].ID, ids[1]);

  // A short target only masks the first bytes; the rest of each ID counts as it is.
  const Bytes short_target(ids[0].begin(), ids[0].begin() + 1);
  // Only ids[0] has the flipped top bit, so its XOR with this one-byte target has a zero first
  // byte, while every other entry gets 0x80 there.
  EXPECT_EQ(dht.FindClosestNodes(short_target, 1).at(0).ID, ids[0]);

  EXPECT_TRUE(dht.FindClosestNodes(LocalID(), 0).empty());
  // A target longer than an ID is still served and returns the requested count.
  EXPECT_EQ(dht.FindClosestNodes(Bytes(64, 0xFF), 3).size(), 3u);
}

TEST_F(DHTTest, ClosestOrderMatchesBruteForce) {
  // With K 4, many of the 300 random IDs are dropped from full buckets, so the check covers only
  // the nodes kept.
  DHT dht = MakeDHT(4);
  for (int i = 0; i < 300; ++i) {
    const Bytes id = RandomBytes(kIDSize);
    dht.AddNode(id, KeyFor(id));
  }
  const Bytes target = RandomBytes(kIDSize);
  auto got = dht.FindClosestNodes(target, 10);
  auto all = dht.FindClosestNodes(target, 10000);
  // 10000 exceeds anything stored, so this call returns every node, sorted for the brute-force
  // order check.
  ASSERT_EQ(all.size(), dht.NodeCount());
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_LE(XorDistance(all[i - 1].ID, target), XorDistance(all[i].ID, target));
  }
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].ID, all[i].ID);
}

TEST_F(DHTTest, CleanExpiredForgetsSilentNodes) {
  DHT dht = MakeDHT();
  dht.AddNode(IDAtBit(2), KeyFor(IDAtBit(2)));
  clock_.Advance(std::chrono::minutes(10));
  dht.AddNode(IDAtBit(4), KeyFor(IDAtBit(4)));
  // The first node was last seen 10 minutes ago, beyond the 5-minute limit. The second was just
  // added, so only it remains.
  dht.CleanExpired(std::chrono::minutes(5));
  auto left = dht.FindClosestNodes(LocalID(), 10);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, IDAtBit(4));
}

TEST_F(DHTTest, ConcurrentAddsAndSearches) {
  DHT dht = MakeDHT();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const Bytes id = RandomBytes(kIDSize);
        dht.AddNode(id, KeyFor(id));
        EXPECT_LE(dht.FindClosestNodes(id, 5).size(), 5u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(dht.NodeCount(), 0u);
  // At most 4 × 200 random IDs can be stored, fewer when buckets fill.
  EXPECT_LE(dht.NodeCount(), 800u);
}

}  // namespace
}  // namespace vlm::dht
