/*
 * Converts between a Time's stored form (seconds since 0001-01-01 UTC, nanoseconds and a zone
 * offset) and Unix seconds, civil dates and RFC 3339 text. Calendar math goes through days since
 * 1970: DaysFromCivil turns a parsed date into days, and CivilFromUnix turns Unix seconds shifted
 * by the offset back into the fields that every formatter prints. The text is built by hand with
 * AppendDigits and AppendZone. FloorDiv rounds negative seconds and nanoseconds toward minus
 * infinity, which keeps the nanosecond field in 0..999999999.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace vlm {
namespace {

// Seconds from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kUnixToInternal = 62135596800;
constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward minus infinity, unlike C++ division, which truncates. FloorDiv(-7, 2): a / b is
// -3, the remainder -1 is non-zero and the signs differ, so the result is -4.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 for a civil date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day is the last day of its year and January and
  // February belong to the year before. Check with 1970-01-01: y becomes 1969, era 4, yoe 369, doy
  // 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromUnix(int64_t unix_seconds) {
  // FloorDiv keeps rem in 0..86399 before 1970 as well. Unix -1 gives days -1 and rem 86399, which
  // is 1969-12-31T23:59:59.
  int64_t days = FloorDiv(unix_seconds, kSecondsPerDay);
  int64_t rem = unix_seconds - days * kSecondsPerDay;
  // Moves day zero to the March-based epoch used below; this undoes the 719468 that DaysFromCivil
  // subtracts.
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // mp counts months from March, so January and February (m <= 2) fall in the next civil year.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; Parse tests the month before it asks for the day limit.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

void AppendDigits(std::string& out, int64_t value, int width) {
  char buf[24];
  int n = 0;
  uint64_t v = value < 0 ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) out += '-';
  // Zeros go after the sign, up to `width` digits. Longer numbers are written whole, so year 12345
  // gives five digits.
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// "2006-01-02T15:04:05" (written by hand: times are formatted on every answer).
std::string FormatDateTime(const Civil& c) {
  std::string out;
  out.reserve(36);
  AppendDigits(out, c.year, 4);
  out += '-';
  AppendDigits(out, c.month, 2);
  out += '-';
  AppendDigits(out, c.day, 2);
  out += 'T';
  AppendDigits(out, c.hour, 2);
  out += ':';
  AppendDigits(out, c.minute, 2);
  out += ':';
  AppendDigits(out, c.second, 2);
  return out;
}

// Only hours and minutes are written, and any seconds in the offset are dropped. For example
// -19800 gives -05:30.
void AppendZone(std::string& out, int32_t offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  const int32_t abs = offset < 0 ? -offset : offset;
  AppendDigits(out, abs / 3600, 2);
  out += ':';
  AppendDigits(out, abs % 3600 / 60, 2);
}

// Reads exactly `n` decimal digits.
bool Digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  // Bounds are checked before any byte is read, so Parse can pass positions past the end of short
  // input.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t unix_seconds, int64_t nanos, int32_t offset_seconds) {
  // Whole seconds are moved out of nanos: nanos -1 takes one second away and leaves 999999999.
  unix_seconds += FloorDiv(nanos, 1'000'000'000);
  nanos -= FloorDiv(nanos, 1'000'000'000) * 1'000'000'000;
  Time t;
  t.sec_ = unix_seconds + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nanos);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixNanos(int64_t unix_nanos, int32_t offset_seconds) {
  return FromUnix(FloorDiv(unix_nanos, 1'000'000'000), unix_nanos - FloorDiv(unix_nanos, 1'000'000'000) * 1'000'000'000,
                  offset_seconds);
}

int32_t Time::LocalOffsetAt(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // A failed conversion is reported as UTC. tm_gmtoff is the C library's field for the offset east
  // of UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }

int64_t Time::UnixNanos() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t s = Unix();
  // The limits leave one second of margin, so s * 1e9 + nsec_ cannot overflow. Instants about 292
  // years or more from 1970 pin to the int64 limit.
  if (s > kMax / 1'000'000'000 - 1) return kMax;
  if (s < kMin / 1'000'000'000 + 1) return kMin;
  return s * 1'000'000'000 + nsec_;
}

Time Time::In(int32_t offset_seconds) const {
  // Only the offset changes, so the result is Equal to this time but not == to it.
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  Time t = *this;
  // Whole seconds and the sub-second rest are added separately. With nsec_ 100000000 and d of
  // -300ms, total is -200000000 and FloorDiv gives -1, so a second is borrowed and nsec_ becomes
  // 800000000.
  int64_t total = static_cast<int64_t>(nsec_) + ns % 1'000'000'000;
  t.sec_ += ns / 1'000'000'000 + FloorDiv(total, 1'000'000'000);
  t.nsec_ = static_cast<int32_t>(total - FloorDiv(total, 1'000'000'000) * 1'000'000'000);
  return t;
}

Duration Time::Sub(const Time& earlier) const {
  const int64_t ds = sec_ - earlier.sec_;
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (ds > kLimit) return Duration::max();
  if (ds < -kLimit) return Duration::min();
  return Duration(ds * 1'000'000'000 + (nsec_ - earlier.nsec_));
}

std::string Time::Format() const {
  // Civil fields come from Unix time plus the offset, so the text shows the local wall clock that
  // the zone suffix then qualifies.
  std::string out = FormatDateTime(CivilFromUnix(Unix() + offset_));
  if (nsec_ != 0) {
    std::string frac;
    // nsec_ 120000000 gives nine digits; with the trailing zeros removed, the fraction is .12.
    AppendDigits(frac, nsec_, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  AppendZone(out, offset_);
  return out;
}

std::string Time::FormatSeconds() const {
  std::string out = FormatDateTime(CivilFromUnix(Unix() + offset_));
  AppendZone(out, offset_);
  return out;
}

std::string Time::FormatClock() const {
  const Civil c = CivilFromUnix(Unix() + offset_);
  return fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second);
}

std::string Time::FormatLogStamp() const {
  const Civil c = CivilFromUnix(Unix() + offset_);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

Result<Time> Time::Parse(std::string_view s) {
  static const Error kBad = Error::New("invalid RFC 3339 time");
  unsigned year, month, day, hour, minute, second;
  // Only after the four-digit year is the length checked, which is safe because Digits guards its
  // own bounds; size 20 or more makes s[19] below readable. T and Z may be lower case.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return Fail(kBad);
  }
  // The month is tested before the day, so DaysInMonth only sees 1..12. A second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return Fail(kBad);
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is truncated, not rounded. A
      // single 5 is then scaled up to 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return Fail(kBad);
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    // The check that s[pos + 3] exists comes before it is read; Digits guards the other positions.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return Fail(kBad);
    }
    offset = static_cast<int32_t>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(kBad);
  }
  if (pos != s.size()) return Fail(kBad);
  // The fields are local wall clock, and subtracting the offset gives UTC: 10:00+05:30 is 04:30Z.
  // The offset is kept so Format writes the time back the same way.
  const int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return FromUnix(local - offset, nanos, offset);
}

std::string FormatDuration(Duration d) {
  // Mirrors the familiar Go form so log lines read the same on every node.
  int64_t v = d.count();
  if (v == 0) return "0s";
  const bool neg = v < 0;
  // The negation is written as -(v + 1) + 1 so that the most negative int64 does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  auto frac = [](uint64_t value, int prec) {
    // value with `prec` implied decimals, trailing zeros removed.
    uint64_t div = 1;
    for (int i = 0; i < prec; ++i) div *= 10;
    std::string out = std::to_string(value / div);
    uint64_t rem = value % div;
    if (rem != 0) {
      std::string digits = fmt::format("{:0{}d}", rem, prec);
      while (digits.back() == '0') digits.pop_back();
      out += '.' + digits;
    }
    return out;
  };
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1'000'000) out = frac(u, 3) + "\xC2\xB5s";
    else out = frac(u, 6) + "ms";
  } else {
    // From one second up, whole hours and minutes are split off and the seconds keep nine implied
    // decimals, so 90.5s prints as 1m30.5s. Minutes are written whenever hours are, so three hours
    // prints as 3h0m0s.
    const uint64_t hours = u / 3'600'000'000'000ULL;
    u -= hours * 3'600'000'000'000ULL;
    const uint64_t minutes = u / 60'000'000'000ULL;
    u -= minutes * 60'000'000'000ULL;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += frac(u, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace vlm
