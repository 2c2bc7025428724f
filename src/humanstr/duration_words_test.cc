#include "humanstr/duration_words.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qm::humanstr {
namespace {

using timeutil::Duration;
using timeutil::kDay;
using timeutil::kHour;
using timeutil::kMicrosecond;
using timeutil::kMillisecond;
using timeutil::kMinute;
using timeutil::kSecond;
using timeutil::kWeek;

struct Case {
  Duration d;
  int n;
  std::string want;
};

TEST(DurationLimitFirstNTest, Words) {
  constexpr Duration kDayHourMinuteSecond = kDay + kHour + kMinute + kSecond;
  constexpr Duration kMax = std::numeric_limits<Duration>::max();
  constexpr Duration kMin = std::numeric_limits<Duration>::min();
  const Case cases[] = {
      // Leading units only.
      {kDayHourMinuteSecond, 1, "1 day"},
      {kDayHourMinuteSecond, 2, "1 day 1 hour"},
      {kDayHourMinuteSecond, 0, "1 day 1 hour 1 minute 1 second"},
      {kDayHourMinuteSecond, -3, "1 day 1 hour 1 minute 1 second"},
      {kDayHourMinuteSecond, 9, "1 day 1 hour 1 minute 1 second"},
      // Years are 365 days; what is left over goes into weeks before days.
      {400 * kDay, 1, "1 year"},
      {400 * kDay, 0, "1 year 5 weeks"},
      {730 * kDay + 8 * kDay, 0, "2 years 1 week 1 day"},
      // Zero counts are skipped, also between non-zero ones.
      {2 * kDay + 5 * kSecond, 0, "2 days 5 seconds"},
      {2 * kDay + 5 * kSecond, 2, "2 days 5 seconds"},
      {3 * kDay, 1, "3 days"},
      {2 * kWeek, 0, "2 weeks"},
      // Sub-second units; nanoseconds below a microsecond are dropped.
      {1500 * kMicrosecond + 999, 0, "1 millisecond 500 microseconds"},
      {kMillisecond, 0, "1 millisecond"},
      {2 * kMicrosecond, 0, "2 microseconds"},
      {999, 0, ""},
      // Zero and negatives.
      {0, 1, "0 seconds"},
      {0, 0, "0 seconds"},
      {-(kHour + 30 * kMinute), 0, "-1 hour 30 minutes"},
      {-(kHour + 30 * kMinute), 1, "-1 hour"},
      {-1, 0, "-"},
      // Extremes of the Duration range.
      {kMax, 0,
       "292 years 24 weeks 3 days 23 hours 47 minutes 16 seconds 854 milliseconds "
       "775 microseconds"},
      {kMin, 2, "-292 years 24 weeks"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationLimitFirstN(c.d, c.n), c.want) << "d=" << c.d << " n=" << c.n;
  }
}

}  // namespace
}  // namespace qm::humanstr
