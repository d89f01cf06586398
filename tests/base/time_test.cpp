/*
 * Tests Time and Duration formatting. Golden entries give an instant as Unix nanoseconds with a
 * zone offset, or mark the zero time; each must format to the recorded text and parse back to an
 * equal value. Parse must reject incomplete or out-of-range forms, and arithmetic must keep the
 * zone. Durations print in a compact unit form, and ManualClock moves only when Advance is called.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/time.h"
#include "testing/golden.h"

namespace vlm {
namespace {

TEST(TimeTest, GoldenForms) {
  testing::Golden().root().Find("times")->ForEachElement([](const json::Value& v) {
    const std::string text(v.Find("text")->GetString());
    Time t;
    // Entries flagged zero_time keep the default-constructed Time instead of building one from
    // nanoseconds.
    if (!v.Find("zero_time")) {
      t = Time::FromUnixNanos(v.Find("unix_nanos")->GetInt64(),
                              static_cast<int32_t>(v.Find("offset_seconds")->GetInt64()));
    }
    EXPECT_EQ(t.Format(), text);
    auto parsed = Time::Parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, t) << text;  // instant and zone both survive
  });
}

TEST(TimeTest, ParseRejectsMalformed) {
  for (const char* bad : {"", "2025-12-16", "2025-12-16T05:07:55", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z",
                          "2025-12-16T24:00:00Z", "2025-12-16T05:07:55.Z", "2025-12-16T05:07:55+0200",
                          "2025-12-16T05:07:55Zjunk", "2025-12-16 05:07:55Z"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
  // 29 February is accepted in a leap year, unlike 30 February above, and nine fraction digits
  // keep a single nanosecond.
  EXPECT_EQ(Time::Parse("2024-02-29T23:59:59.000000001Z")->Nanosecond(), 1);
}

TEST(TimeTest, ArithmeticAndSecondForms) {
  const Time t = Time::Parse("2026-12-16T06:07:55.75+02:00").value();
  // FormatSeconds drops the .75 fraction; adding 250 ms carries it to a whole second (55.75 + 0.25
  // = 56), and Format then shows no fraction.
  EXPECT_EQ(t.FormatSeconds(), "2026-12-16T06:07:55+02:00");
  EXPECT_EQ(t.FormatClock(), "06:07:55");
  EXPECT_EQ(t.Add(std::chrono::milliseconds(250)).Format(), "2026-12-16T06:07:56+02:00");
  EXPECT_EQ(t.Add(std::chrono::seconds(-1)).Sub(t), std::chrono::seconds(-1));
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
}

TEST(TimeTest, DurationText) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {{Duration(0), "0s"},
               {std::chrono::nanoseconds(999), "999ns"},
               {std::chrono::microseconds(1500), "1.5ms"},
               {std::chrono::milliseconds(1520), "1.52s"},
               {std::chrono::seconds(150), "2m30s"},
               {std::chrono::hours(25), "25h0m0s"},
               {std::chrono::nanoseconds(1500), "1.5\xC2\xB5s"}};
  // Below a minute the largest fitting unit is used, as in 999ns, 1.5ms and 1.52s. From a minute
  // up the value is split into hours, minutes and seconds, so 150 s is 2m30s and 25 h keeps its
  // zero parts as 25h0m0s. Microseconds use the µ sign.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(Time::FromUnix(1000));
  EXPECT_EQ(clock.Now().Unix(), 1000);
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(clock.Now().Unix(), 1061);
}

}  // namespace
}  // namespace vlm
