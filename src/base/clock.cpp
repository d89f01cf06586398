/*
 * Supplies the time in two ways. SystemClock reads the system clock and shifts it to the local
 * offset for that instant. ManualClock returns a stored time that changes only through Set or
 * Advance, each taken under its mutex.
 */
#include "base/clock.h"

#include <chrono>

namespace vlm {

Time SystemClock::Now() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const Time utc = Time::FromUnixNanos(ns);
  return utc.In(Time::LocalOffsetAt(utc.Unix()));
}

const Clock& SystemClock::Instance() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(Time start) : now_(start) {}

Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace vlm
