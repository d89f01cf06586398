// The injectable clock. Production code asks a Clock for the time; tests hand
// components a ManualClock and advance it instead of sleeping.
#pragma once

#include <atomic>
#include <mutex>

#include "base/time.h"

namespace vlm {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in the local zone.
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override;
  // The process-wide system clock (stateless, safe to share).
  static const Clock& Instance();
};

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start);
  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;  // guarded by mu_
};

}  // namespace vlm
