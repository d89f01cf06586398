/*
 * Keeps each accepted nonce in two indexes that change together: a hash map for the repeat test
 * and a set ordered by local acceptance time. Check tests the timestamp before locking. The size
 * cap and CleanUp both remove from the oldest end of the set.
 */
#include "security/nonce_tracker.h"

#include "base/random.h"

namespace vlm::security {

uint64_t GenerateNonce() { return RandomUint64(); }

NonceTracker::NonceTracker(Duration window, size_t maxSize, const Clock& clock)
    : windowNanos_(window.count()), maxSize_(maxSize), clock_(clock) {}

Status NonceTracker::Check(uint64_t nonce, int64_t timestampUnixNanos) {
  const int64_t now = clock_.Now().UnixNanos();
  // Both bounds are inclusive: with a 5 s window and now at 100 s, stamps from 95 s to 105 s pass.
  if (timestampUnixNanos < now - windowNanos_ || timestampUnixNanos > now + windowNanos_) {
    return Fail(ErrMessageExpired);
  }
  std::lock_guard lock(mu_);
  if (seen_.contains(nonce)) return Fail(ErrInvalidNonce);
  seen_.emplace(nonce, now);
  byTime_.emplace(now, nonce);
  if (seen_.size() > maxSize_) {
    const auto earliest = byTime_.begin();
    seen_.erase(earliest->second);
    byTime_.erase(earliest);
  }
  return {};
}

void NonceTracker::CleanUp() {
  const int64_t cutoff = clock_.Now().UnixNanos() - windowNanos_;
  std::lock_guard lock(mu_);
  while (!byTime_.empty() && byTime_.begin()->first < cutoff) {
    seen_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
}

size_t NonceTracker::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace vlm::security
