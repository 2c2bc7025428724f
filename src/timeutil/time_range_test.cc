/*
 * Checks how the two period strings become a start and an end. Most tests pass a clock that stands
 * still, so results can be compared exactly; one uses a clock that moves on at each read, and one
 * uses the real system clock.
 */
#include "timeutil/time_range.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::timeutil {
namespace {

// 2024-10-11T13:05:09.123456789Z
const Instant kNow = Instant::FromUnix(1728651909, 123456789);

Clock FixedClock() {
  return [] { return kNow; };
}

// The text for the start and how far before kNow it must land; a negative back means later than
// kNow.
struct StartCase {
  std::string from;
  Duration back;  // start = kNow - back
};

TEST(ParseTimeRangeTest, StartFromDuration) {
  const StartCase cases[] = {
      {"now-8h", 8 * kHour},
      {"8h", 8 * kHour},  // a bare duration means the same as now-<duration>
      {"now-30m", 30 * kMinute},
      {"now-1.5h", 90 * kMinute},
      {"now-1h30m", 90 * kMinute},
      {"now-2d", 48 * kHour},
      {"now-1w", 168 * kHour},
      {"now-30d", 30 * kDay},
      {"now-1000h", 1000 * kHour},
      {"now", 0},
      {"now-0", 0},
      {"now--5m", -5 * kMinute},  // in the future
      {"now-+5m", 5 * kMinute},
      {"now-106751d", 106751 * kDay},
  };
  for (const StartCase& c : cases) {
    TimeRange r = ParseTimeRange(c.from, "now", FixedClock());
    EXPECT_EQ(r.start, kNow.Subtract(c.back)) << c.from;
    EXPECT_EQ(r.end, kNow) << c.from;
  }
  // Far back, still exact in Unix seconds (before system_clock's nanosecond range).
  TimeRange r = ParseTimeRange("now-106751d", "now", FixedClock());
  // 106751 is the largest whole number of days that fits in int64 nanoseconds, since 2^63 ns is
  // about 106751.99 days. The LL suffix is needed because the product, 9223286400, does not fit in
  // 32 bits.
  EXPECT_EQ(r.start.UnixSeconds(), 1728651909 - 106751LL * 86400);
  EXPECT_EQ(r.start.Nanos(), 123456789);
}

// The end is still checked in each case, since a bad start must not affect it.
TEST(ParseTimeRangeTest, UnusableFromGivesZeroTime) {
  const char* cases[] = {
      "now-106752d",  // overflow
      "now-",        "now-5", "now-5M",     "now-5y",  "NOW-5m",
      "yesterday",   "",      "2024-01-01", "now-now", " now",
  };
  for (const char* from : cases) {
    TimeRange r = ParseTimeRange(from, "now", FixedClock());
    EXPECT_TRUE(r.start.IsZero()) << from;
    EXPECT_EQ(r.start.UnixSeconds(), -62135596800) << from;
    EXPECT_EQ(r.end, kNow) << from;
  }
}

// The end accepts the exact text "now" alone, so even "now-1h", which is valid as a start, gives
// the zero time here.
TEST(ParseTimeRangeTest, EndOtherThanNowGivesZeroTime) {
  const char* cases[] = {"now-1h", "2024-01-01", "", "NOW", "now ", "1h"};
  for (const char* to : cases) {
    TimeRange r = ParseTimeRange("now-1h", to, FixedClock());
    EXPECT_TRUE(r.end.IsZero()) << to;
    EXPECT_EQ(r.start, kNow.Subtract(kHour)) << to;
  }
}

TEST(ParseTimeRangeTest, ReadsTheClockSeparatelyForEachEnd) {
  int reads = 0;
  // The post-increment makes the first read return kNow and the second kNow plus one second, so
  // the results also show that the start is read first.
  Clock ticking = [&reads] { return kNow.Add(kSecond * reads++); };
  TimeRange r = ParseTimeRange("now-1h", "now", ticking);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(r.start, kNow.Subtract(kHour));
  EXPECT_EQ(r.end, kNow.Add(kSecond));
}

TEST(ParseTimeRangeTest, SystemClock) {
  TimeRange r = ParseTimeRange("now-1h", "now");
  EXPECT_FALSE(r.start.IsZero());
  // The end is read after the start, so the gap is an hour or slightly more as long as the clock
  // does not step back.
  EXPECT_GE(r.end.Sub(r.start), kHour);
}

}  // namespace
}  // namespace qm::timeutil
