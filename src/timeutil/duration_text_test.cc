#include "timeutil/duration_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "timeutil/duration.h"

namespace qm::timeutil {
namespace {

TEST(FormatDurationTest, TextForms) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {30 * kMinute, "30m0s"},
      {90 * kMinute, "1h30m0s"},
      {2 * kHour, "2h0m0s"},
      {kHour + 5 * kSecond, "1h0m5s"},
      {61 * kSecond + 500 * kMillisecond, "1m1.5s"},
      {kSecond, "1s"},
      {250 * kMillisecond, "250ms"},
      {1500 * kNanosecond, "1.5\xC2\xB5s"},
      {7, "7ns"},
      {-90 * kSecond, "-1m30s"},
      {kDay, "24h0m0s"},
      {std::numeric_limits<Duration>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<Duration>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d;
}

TEST(FormatDurationTest, ParsesBackToTheSameValue) {
  for (Duration d : {Duration{0}, 30 * kMinute, 90 * kMinute + 1, 1500 * kNanosecond,
                     -3 * kHour, 123456789 * kMicrosecond}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace qm::timeutil
