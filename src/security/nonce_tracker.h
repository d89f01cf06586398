// Replay protection for envelopes: a timestamp must lie within `window` of the
// local clock, and a nonce is accepted once while it is remembered. Nonces form
// one space for all senders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace vlm::security {

inline const Error ErrMessageExpired = Error::New("message timestamp expired");
inline const Error ErrInvalidNonce = Error::New("invalid or replayed nonce");

// 8 bytes from the cryptographic random source, read big-endian.
uint64_t GenerateNonce();

class NonceTracker {
 public:
  NonceTracker(Duration window, size_t maxSize, const Clock& clock = SystemClock::Instance());

  // ErrMessageExpired when `timestampUnixNanos` is more than `window` away
  // from now (either bound itself passes); ErrInvalidNonce when the nonce is
  // remembered. Otherwise remembers it. Above `maxSize` nonces the one
  // accepted earliest is forgotten.
  Status Check(uint64_t nonce, int64_t timestampUnixNanos);
  // Forgets nonces accepted more than `window` ago; meant to run every
  // window / 2, so a nonce is remembered until its envelope's timestamp
  // can no longer pass.
  void CleanUp();
  size_t Size() const;

 private:
  const int64_t windowNanos_;
  const size_t maxSize_;
  const Clock& clock_;
  mutable std::mutex mu_;
  // nonce -> local acceptance time (Unix ns); guarded by mu_.
  std::unordered_map<uint64_t, int64_t> seen_;
  // The same entries ordered by acceptance time, for eviction and clean-up
  // without scanning; guarded by mu_.
  std::set<std::pair<int64_t, uint64_t>> byTime_;
};

}  // namespace vlm::security
