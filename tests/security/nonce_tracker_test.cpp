/*
 * Tests NonceTracker, which accepts a message only if its timestamp lies within a window around
 * the clock's current time and its nonce has not already been accepted from any sender. An
 * accepted nonce is kept until CleanUp finds it older than the window, or until the size limit
 * evicts the earliest accepted one. After either, the same nonce is accepted again.
 */
#include "security/nonce_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace vlm::security {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWindow = 5min;

class NonceTrackerTest : public ::testing::Test {
 protected:
  ManualClock clock_{Time::FromUnix(1'700'000'000)};
  NonceTracker tracker_{kWindow, 100000, clock_};

  // Timestamps are Unix nanoseconds, offset from the tracker's current clock time.
  int64_t NowPlus(Duration d) const { return clock_.Now().Add(d).UnixNanos(); }
};

TEST_F(NonceTrackerTest, TimestampWindowIsInclusive) {
  struct Case {
    Duration offset;
    std::optional<Error> want;
  };
  const Case cases[] = {
      {0s, std::nullopt},
      {-kWindow, std::nullopt},
      {kWindow, std::nullopt},
      {-kWindow - 1ns, ErrMessageExpired},
      {kWindow + 1ns, ErrMessageExpired},
      {6min, ErrMessageExpired},
      {-24h, ErrMessageExpired},
  };
  // Each case uses a new nonce, so only the timestamp decides the outcome.
  uint64_t nonce = 1;
  for (const auto& c : cases) {
    auto st = tracker_.Check(nonce++, NowPlus(c.offset));
    if (!c.want) {
      EXPECT_TRUE(st) << c.offset.count() << ": " << ErrorText(st);
    } else {
      ASSERT_FALSE(st) << c.offset.count();
      EXPECT_EQ(st.error(), *c.want);
      EXPECT_EQ(st.error().text(), "message timestamp expired");
    }
  }
  EXPECT_EQ(tracker_.Size(), 3u);  // refused envelopes leave no nonce behind
}

TEST_F(NonceTrackerTest, NonceIsAcceptedOnceAcrossSenders) {
  ASSERT_TRUE(tracker_.Check(42, NowPlus(0s)));
  // Another sender's envelope with the same nonce, fresh timestamp: refused.
  auto st = tracker_.Check(42, NowPlus(1s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrInvalidNonce);
  EXPECT_EQ(st.error().text(), "invalid or replayed nonce");

  // An expired timestamp is reported before the replay.
  EXPECT_EQ(tracker_.Check(42, NowPlus(-1h)).error(), ErrMessageExpired);
}

TEST_F(NonceTrackerTest, CleanUpForgetsNoncesOlderThanWindow) {
  ASSERT_TRUE(tracker_.Check(1, NowPlus(0s)));
  clock_.Advance(2min);
  ASSERT_TRUE(tracker_.Check(2, NowPlus(0s)));
  clock_.Advance(3min);  // nonce 1 is exactly one window old: kept
  tracker_.CleanUp();
  EXPECT_EQ(tracker_.Size(), 2u);
  clock_.Advance(1ns);
  tracker_.CleanUp();
  EXPECT_EQ(tracker_.Size(), 1u);
  // Once forgotten, nonce 1 is accepted anew. Nonce 2, accepted at two minutes, is still within
  // the window and so is still refused.
  EXPECT_TRUE(tracker_.Check(1, NowPlus(0s)));
  EXPECT_EQ(tracker_.Check(2, NowPlus(0s)).error(), ErrInvalidNonce);
}

TEST(NonceTrackerBoundTest, EvictsEarliestAcceptedAboveMaxSize) {
  ManualClock clock(Time::FromUnix(1'700'000'000));
  // The size limit is 3 nonces.
  NonceTracker tracker(kWindow, 3, clock);
  // One fixed timestamp serves every check. It stays inside the five-minute window while the clock
  // moves only a few seconds.
  const int64_t ts = clock.Now().UnixNanos();
  // Accepted in the order 30, 10, 20: acceptance time, not nonce value, decides.
  for (uint64_t n : {30, 10, 20}) {
    ASSERT_TRUE(tracker.Check(n, ts));
    clock.Advance(1s);
  }
  // This fourth nonce pushes out 30, the earliest accepted, which keeps the size at 3.
  ASSERT_TRUE(tracker.Check(40, ts));
  EXPECT_EQ(tracker.Size(), 3u);
  EXPECT_TRUE(tracker.Check(30, ts));  // evicted, so accepted again (and 10 goes)
  EXPECT_TRUE(tracker.Check(10, ts));  // ... then 20 goes
  EXPECT_EQ(tracker.Check(40, ts).error(), ErrInvalidNonce);
  EXPECT_EQ(tracker.Size(), 3u);
}

}  // namespace
}  // namespace vlm::security
