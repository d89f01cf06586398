#include "security/rate_limiter.h"

#include <algorithm>

#include "base/crypto.h"

namespace vlm::security {
namespace {

// A key longer than any node ID stands for itself by its digest, marked so it
// cannot collide with a key short enough to be kept as it is.
std::string StoredKey(std::string_view key) {
  const auto digest = crypto::Sha256(AsBytes(key));
  std::string stored(1, '\0');
  stored.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return stored;
}

}  // namespace

RateLimiter::RateLimiter(double rate, int burst, const Clock& clock) : rate_(rate), burst_(burst), clock_(clock) {}

RateLimiter::TokenBucket& RateLimiter::BucketFor(std::string_view key, Time now) {
  std::string longKey;
  if (key.size() > kMaxKeyLength) {
    longKey = StoredKey(key);
    key = longKey;
  }
  if (auto it = buckets_.find(key); it != buckets_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second.use);
    return it->second;
  }
  if (buckets_.size() >= kMaxBuckets) {
    buckets_.erase(recent_.back());
    recent_.pop_back();
  }
  recent_.emplace_front(key);
  return buckets_.emplace(recent_.front(), TokenBucket{static_cast<double>(burst_), now, recent_.begin()})
      .first->second;
}

bool RateLimiter::Allow(std::string_view key) {
  const Time now = clock_.Now();
  std::lock_guard lock(mu_);
  TokenBucket& bucket = BucketFor(key, now);
  // A wall clock stepped backwards must not drain a bucket.
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now.Sub(bucket.lastCheck)).count());
  bucket.tokens = std::min(bucket.tokens + elapsed * rate_, static_cast<double>(burst_));
  bucket.lastCheck = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

void RateLimiter::CleanUp() {
  const Time cutoff = clock_.Now().Add(-kWindow);
  std::lock_guard lock(mu_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (it->second.lastCheck.Before(cutoff)) {
      recent_.erase(it->second.use);
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t RateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace vlm::security
