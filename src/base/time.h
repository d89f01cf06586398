// Wall-clock time values as the system stores and exchanges them.
//
// A Time is an instant (seconds and nanoseconds) plus the zone offset it was
// made or read with, so a time read from a file or a peer is written back in
// the same form. The default value is the zero time, 0001-01-01T00:00:00Z,
// which records use for "never set".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vlm {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  Time() = default;

  static Time FromUnixNanos(int64_t unix_nanos, int32_t offset_seconds = 0);
  static Time FromUnix(int64_t unix_seconds, int64_t nanos = 0, int32_t offset_seconds = 0);
  // The local zone's offset at the given instant (for times made by this process).
  static int32_t LocalOffsetAt(int64_t unix_seconds);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;        // whole seconds since the Unix epoch
  int64_t UnixNanos() const;   // saturates outside the int64 nanosecond range
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }

  // The same instant shown in another zone.
  Time In(int32_t offset_seconds) const;
  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;

  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the zone.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Same instant and same zone (what a round trip through text must keep).
  friend bool operator==(const Time&, const Time&) = default;

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped.
  std::string Format() const;
  // RFC 3339 to the whole second.
  std::string FormatSeconds() const;
  // "15:04:05" in the time's own zone.
  std::string FormatClock() const;
  // "2006/01/02 15:04:05" in the time's own zone (log line prefix).
  std::string FormatLogStamp() const;

  static Result<Time> Parse(std::string_view text);

 private:
  int64_t sec_ = 0;     // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    // 0..999999999
  int32_t offset_ = 0;  // zone offset east of UTC, seconds
};

// Go-style duration text: "1.52s", "850ms", "2m30s", "0s".
std::string FormatDuration(Duration d);

}  // namespace vlm
