// Per-sender admission control: a token bucket per key (a sender's node ID in
// the node), refilled continuously at `rate` tokens per second up to `burst`.
//
// Keys arrive before any validation, so memory is bounded both ways: a key
// longer than any node ID is kept as its SHA-256 digest, and past kMaxBuckets
// the least recently used bucket is forgotten (which gives a sender nothing a
// fresh key would not: every new key starts with a full bucket).
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/strings.h"

namespace vlm::security {

class RateLimiter {
 public:
  // Buckets idle for longer than this are forgotten by CleanUp (and CleanUp is
  // meant to run at this period).
  static constexpr Duration kWindow = std::chrono::minutes(5);
  static constexpr size_t kMaxBuckets = 100000;
  static constexpr size_t kMaxKeyLength = 128;

  RateLimiter(double rate, int burst, const Clock& clock = SystemClock::Instance());

  // Admits one message for `key` when a whole token is available.
  bool Allow(std::string_view key);
  // Drops buckets whose last check is older than kWindow.
  void CleanUp();
  size_t Size() const;

 private:
  struct TokenBucket {
    double tokens;
    Time lastCheck;
    std::list<std::string>::iterator use;  // position in recent_
  };

  TokenBucket& BucketFor(std::string_view key, Time now);  // requires mu_ held

  const double rate_;
  const int burst_;
  const Clock& clock_;
  mutable std::mutex mu_;
  StringMap<TokenBucket> buckets_;  // guarded by mu_
  std::list<std::string> recent_;  // keys, most recently used first; guarded by mu_
};

}  // namespace vlm::security
