/*
 * Drives RateLimiter with a ManualClock so that refill, clock steps back, idle cleanup, long keys
 * and the bucket cap can all be checked with exact timings. The expectations treat the fixture's
 * limiter as refilling 10 tokens per second, up to a burst of 50 per key. AdmitAll drains a key
 * and reports how many tokens it held.
 */
#include "security/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vlm::security {
namespace {

using namespace std::chrono_literals;

class RateLimiterTest : public ::testing::Test {
 protected:
  ManualClock clock_{Time::FromUnix(1'700'000'000)};
  RateLimiter limiter_{10, 50, clock_};

  // Calls Allow until it refuses, so the count is the number of tokens the key held. Every call,
  // refused or not, also marks the key as just used.
  int AdmitAll(std::string_view key) {
    int admitted = 0;
    while (limiter_.Allow(key)) admitted++;
    return admitted;
  }
};

TEST_F(RateLimiterTest, BurstThenRefuseThenRefill) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(limiter_.Allow("peer")) << "message " << i + 1;
  EXPECT_FALSE(limiter_.Allow("peer"));
  EXPECT_TRUE(limiter_.Allow("other"));  // each key has its own bucket

  // At 10 per second, 100 ms refills exactly one token.
  clock_.Advance(100ms);
  EXPECT_TRUE(limiter_.Allow("peer"));
  EXPECT_FALSE(limiter_.Allow("peer"));

  clock_.Advance(1s);
  EXPECT_EQ(AdmitAll("peer"), 10);
  // An hour would refill 36000 tokens, but the bucket is capped at the burst.
  clock_.Advance(1h);
  EXPECT_EQ(AdmitAll("peer"), 50);  // never more than the burst
}

TEST_F(RateLimiterTest, ClockSteppedBackDoesNotDrainBucket) {
  ASSERT_TRUE(limiter_.Allow("peer"));
  // A backward step must not give a negative refill that empties the bucket, so the 49 tokens left
  // after one use remain.
  clock_.Advance(-1h);
  EXPECT_EQ(AdmitAll("peer"), 49);
}

TEST_F(RateLimiterTest, CleanUpForgetsBucketsIdleForFiveMinutes) {
  EXPECT_EQ(AdmitAll("idle"), 50);
  clock_.Advance(RateLimiter::kWindow);
  ASSERT_TRUE(limiter_.Allow("recent"));
  limiter_.CleanUp();
  EXPECT_EQ(limiter_.Size(), 2u);  // exactly five minutes idle is kept

  // One nanosecond past kWindow puts "idle" over the limit, so only "recent" survives.
  clock_.Advance(1ns);
  limiter_.CleanUp();
  EXPECT_EQ(limiter_.Size(), 1u);
}

TEST_F(RateLimiterTest, OverlongKeysKeepTheirOwnBuckets) {
  // The two keys differ only in their last of 5000 characters, and each must still get its own
  // bucket.
  const std::string a(5000, 'a'), b = std::string(4999, 'a') + "b";
  EXPECT_EQ(AdmitAll(a), 50);
  EXPECT_EQ(AdmitAll(b), 50);
  EXPECT_FALSE(limiter_.Allow(a));
  EXPECT_EQ(limiter_.Size(), 2u);
}

TEST_F(RateLimiterTest, ForgetsLeastRecentlyUsedBucketWhenFull) {
  EXPECT_EQ(AdmitAll("k0"), 50);
  EXPECT_EQ(AdmitAll("k1"), 50);
  // Each key uses one token, which fills the table to kMaxBuckets. k0 and k1 are now the two
  // oldest keys.
  for (size_t i = 2; i < RateLimiter::kMaxBuckets; ++i) ASSERT_TRUE(limiter_.Allow("k" + std::to_string(i)));
  EXPECT_FALSE(limiter_.Allow("k0"));  // k0 is now the most recently used
  ASSERT_TRUE(limiter_.Allow("new"));  // k1 goes
  EXPECT_EQ(limiter_.Size(), RateLimiter::kMaxBuckets);
  // k1 was evicted, so it returns with a full bucket, while k0 keeps its empty one.
  EXPECT_TRUE(limiter_.Allow("k1"));
  EXPECT_FALSE(limiter_.Allow("k0"));
}

}  // namespace
}  // namespace vlm::security
