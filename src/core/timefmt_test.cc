/*
 * Checks formatting and parsing against fixed instants. The fixture switches the whole process to
 * Berlin time for each test and then restores the previous zone, because the expected local texts
 * depend on it.
 */
#include "core/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm::timefmt {
namespace {

class TimeFmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv; had_ tells an unset TZ
    // from an empty one.
    old_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    // localtime_r need not reread TZ by itself, so the change is applied explicitly.
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string old_;
  bool had_ = false;
};

TEST_F(TimeFmtTest, FormatsLocalTimeWithTrimmedFractionAndOffset) {
  using namespace std::chrono;
  // 2024-10-11 11:05:09 UTC = 13:05:09 in Berlin (summer time, +02:00).
  TimePoint t = TimePoint(seconds(1728644709));
  EXPECT_EQ(FormatDbTime(t), "2024-10-11 13:05:09+02:00");
  EXPECT_EQ(FormatDbTime(t + milliseconds(123)), "2024-10-11 13:05:09.123+02:00");
  EXPECT_EQ(FormatDbTime(t + nanoseconds(1)), "2024-10-11 13:05:09.000000001+02:00");
  // Winter time.
  EXPECT_EQ(FormatDbTime(TimePoint(seconds(1704067200))), "2024-01-01 01:00:00+01:00");
}

TEST_F(TimeFmtTest, ParsesWhatItFormatsAndOtherZones) {
  using namespace std::chrono;
  TimePoint t = TimePoint(seconds(1728644709) + microseconds(456789));
  auto back = ParseDbTime(FormatDbTime(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  EXPECT_EQ(ParseDbTime("2024-10-11 11:05:09+00:00").value(), TimePoint(seconds(1728644709)));
  // Behind UTC the offset is added back: 06:05:09 plus five hours is 11:05:09 UTC.
  EXPECT_EQ(ParseDbTime("2024-10-11 06:05:09-05:00").value(), TimePoint(seconds(1728644709)));
  EXPECT_FALSE(ParseDbTime("yesterday").has_value());
  // A missing zone is an error; local time is not assumed.
  EXPECT_FALSE(ParseDbTime("2024-10-11 11:05:09").has_value());
}

}  // namespace
}  // namespace qm::timefmt
