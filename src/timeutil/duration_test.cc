#include "timeutil/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qm::timeutil {
namespace {

constexpr Duration kMax = std::numeric_limits<Duration>::max();

struct OkCase {
  std::string text;
  Duration want;
};

TEST(ParseDurationTest, Valid) {
  const OkCase cases[] = {
      // Bare zero needs no unit, with or without a sign.
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      // Every unit of the table.
      {"7ns", 7},
      {"7us", 7 * kMicrosecond},
      {"7\xC2\xB5s", 7 * kMicrosecond},  // U+00B5 micro sign
      {"7\xCE\xBCs", 7 * kMicrosecond},  // U+03BC Greek mu
      {"7ms", 7 * kMillisecond},
      {"7s", 7 * kSecond},
      {"7m", 7 * kMinute},
      {"7h", 7 * kHour},
      {"7d", 7 * kDay},
      {"7w", 7 * kWeek},
      // Signs and several groups.
      {"+5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"300ms", 300 * kMillisecond},
      {"2h45m", 2 * kHour + 45 * kMinute},
      {"1w2d", 9 * kDay},
      {"-1h30m", -(kHour + 30 * kMinute)},
      {"1h1h", 2 * kHour},  // groups need not be in order or distinct
      {"1000h", 1000 * kHour},
      // Fractions.
      {"1.5h", 90 * kMinute},
      {"-1.5h", -90 * kMinute},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"1.004s", 1004 * kMillisecond},
      {"1.5d", 36 * kHour},
      {"0.5w", 84 * kHour},
      {"1.5ns", 1},  // fraction of a nanosecond truncated
      {"0.3333333333333333333h", 20 * kMinute},
      // Exact only when the unit is divided by the scale before multiplying.
      {"0.88696471h", 3193072956000},
      {"0.46399125w", 280621908000000},
      // Fraction digits beyond the int64 range are consumed and ignored.
      {"1.0000000000000000000000000000001h", kHour},
      {"0.830103483285477580700h", 49 * kMinute + 48 * kSecond + 372539827},
      // Range limits.
      {"9223372036854775807ns", kMax},
      {"-9223372036854775807ns", -kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"106751d", 106751 * kDay},
      {"15250w", 15250 * kWeek},
  };
  for (const OkCase& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

struct ErrCase {
  std::string text;
  std::string want;
};

TEST(ParseDurationTest, Errors) {
  const ErrCase cases[] = {
      // Nothing to parse, or a group without digits.
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"--5m", R"(time: invalid duration "--5m")"},
      {"s", R"(time: invalid duration "s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"now", R"(time: invalid duration "now")"},
      // Overflow of a group's integer, of a group's value and of the total.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775808ns", R"(time: invalid duration "-9223372036854775808ns")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"106752d", R"(time: invalid duration "106752d")"},
      {"15251w", R"(time: invalid duration "15251w")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"106751d1d", R"(time: invalid duration "106751d1d")"},
      // A number without its unit.
      {"5", R"(time: missing unit in duration "5")"},
      {"-5", R"(time: missing unit in duration "-5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1..5s", R"(time: missing unit in duration "1..5s")"},
      // Suffixes outside the table; the input is quoted as typed, without escaping.
      {"5M", R"(time: unknown unit "M" in duration "5M")"},
      {"5y", R"(time: unknown unit "y" in duration "5y")"},
      {"-5y", R"(time: unknown unit "y" in duration "-5y")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"5 m", R"(time: unknown unit " m" in duration "5 m")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1\"", R"(time: unknown unit """ in duration "1"")"},
      {"2024-01-01", R"(time: unknown unit "-" in duration "2024-01-01")"},
  };
  for (const ErrCase& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " parsed as " << *got;
    EXPECT_EQ(got.error().message, c.want) << c.text;
  }
}

TEST(DurationUnitTest, LookupIsExact) {
  EXPECT_EQ(LookupDurationUnit("d"), kDay);
  EXPECT_EQ(LookupDurationUnit("\xCE\xBCs"), kMicrosecond);
  EXPECT_EQ(LookupDurationUnit("H"), std::nullopt);
  EXPECT_EQ(LookupDurationUnit("sec"), std::nullopt);
  EXPECT_EQ(LookupDurationUnit(""), std::nullopt);
}

}  // namespace
}  // namespace qm::timeutil
