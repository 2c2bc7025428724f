/*
 * Checks each duration both ways, so a change to the text form that ParseDuration cannot read back
 * fails here.
 */
#include "timeutil/duration_text.h"

#include <gtest/gtest.h>

namespace qm::timeutil {
namespace {

TEST(DurationString, WritesTheUnitsTheParserReads) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {12, "12ns"},
      {250 * kMicrosecond, "250\xC2\xB5s"},
      {1500 * kMicrosecond, "1.5ms"},
      {kSecond + 417 * kMicrosecond, "1.000417s"},
      {2 * kMinute + 3500 * kMillisecond, "2m3.5s"},
      {kHour, "1h0m0s"},
      {-kSecond, "-1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(c.d), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
  // The magnitude, 9223372036854775808 ns, is one more than int64 can hold; this case checks the
  // text only, not the way back.
  EXPECT_EQ(DurationString(INT64_MIN), "-2562047h47m16.854775808s");
}

}  // namespace
}  // namespace qm::timeutil
