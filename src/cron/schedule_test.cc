#include "cron/schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cron/test_timezone.h"

namespace qm::cron {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::system_clock;

TimePoint Utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  return sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) + seconds(s);
}

// "2024-10-11 13:05:09" or "2024-10-11 13:05:09.999", read as UTC.
TimePoint ParseUtc(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  const int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms);
  EXPECT_GE(n, 6) << text;
  return Utc(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, s) + milliseconds(ms);
}

// "2024-10-11 13:08", with seconds and a fraction appended only when present, so a result
// that is not a whole minute never compares equal to an expected whole minute.
std::string UtcText(TimePoint t) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const time_t secs = system_clock::to_time_t(whole);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, tm.tm_sec == 0 ? "%Y-%m-%d %H:%M" : "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (t != whole) out += "+fraction";
  return out;
}

Schedule MustParse(std::string_view expr) {
  auto s = Schedule::Parse(expr);
  EXPECT_TRUE(s.has_value()) << expr << ": " << s.error().message;
  return std::move(s).value();
}

class ScheduleTest : public ::testing::Test {
 protected:
  ScopedTimeZone tz_{"UTC0"};
};

struct NextCase {
  const char* expr;
  const char* after;
  const char* want;
};

TEST_F(ScheduleTest, NextFireTimes) {
  // 2024-10-11 is a Friday.
  const std::vector<NextCase> cases = {
      // The server's own schedules.
      {"*/8 * * * *", "2024-10-11 13:05:09", "2024-10-11 13:08"},
      {"*/8 * * * *", "2024-10-11 13:56:00", "2024-10-11 14:00"},
      {"45 * * * *", "2024-10-11 13:05:09", "2024-10-11 13:45"},
      {"45 * * * *", "2024-10-11 13:45:00", "2024-10-11 14:45"},  // strictly after
      {"45 * * * *", "2024-10-11 13:44:59.999", "2024-10-11 13:45"},
      {"55 0 * * *", "2024-10-11 13:05:09", "2024-10-12 00:55"},
      {"55 0 * * *", "2024-10-12 00:54:59", "2024-10-12 00:55"},
      {"*/5 * * * *", "2024-10-11 13:05:09", "2024-10-11 13:10"},
      {"*/5 * * * *", "2024-10-11 13:04:59", "2024-10-11 13:05"},
      {"* * * * *", "2024-10-11 13:05:00", "2024-10-11 13:06"},
      {"* * * * *", "2024-10-11 13:05:59.999", "2024-10-11 13:06"},
      {"* * * * *", "2024-12-31 23:59:30", "2025-01-01 00:00"},
      // Lists, ranges, steps.
      {"15,45 1,13 * * *", "2024-10-11 13:05:09", "2024-10-11 13:15"},
      {"15,45 1,13 * * *", "2024-10-11 13:45:00", "2024-10-12 01:15"},
      {"0 9-17/2 * * *", "2024-10-11 13:05:09", "2024-10-11 15:00"},
      {"0 9-17/2 * * *", "2024-10-11 17:00:00", "2024-10-12 09:00"},
      {"5/20 * * * *", "2024-10-11 13:05:09", "2024-10-11 13:25"},
      {"0-10/5,50 * * * *", "2024-10-11 13:10:00", "2024-10-11 13:50"},
      {"0 0 1 * *", "2024-10-11 13:05:09", "2024-11-01 00:00"},
      {"59 23 31 12 *", "2024-10-11 13:05:09", "2024-12-31 23:59"},
      {"0 0 31 * *", "2024-10-31 00:00:00", "2024-12-31 00:00"},  // November has no 31st
      {"0 0 29 2 *", "2024-10-11 13:05:09", "2028-02-29 00:00"},
      {"0 0 29 2 *", "2096-03-01 00:00:00", "2104-02-29 00:00"},  // 2100 is not a leap year
      // Names, case-insensitive, also in ranges.
      {"0 0 1 jun-Aug *", "2024-10-11 13:05:09", "2025-06-01 00:00"},
      {"0 0 1 JAN *", "2024-10-11 13:05:09", "2025-01-01 00:00"},
      {"0 0 * * MON", "2024-10-11 13:05:09", "2024-10-14 00:00"},
      {"30 10 * * mon-fri", "2024-10-11 13:05:09", "2024-10-14 10:30"},
      {"30 10 * * 1-5", "2024-10-11 10:29:00", "2024-10-11 10:30"},
      // Sunday is 0 and 7.
      {"0 0 * * 0", "2024-10-11 13:05:09", "2024-10-13 00:00"},
      {"0 0 * * 7", "2024-10-11 13:05:09", "2024-10-13 00:00"},
      {"0 0 * * Sun", "2024-10-11 13:05:09", "2024-10-13 00:00"},
      {"0 0 * * 6-7", "2024-10-12 00:00:00", "2024-10-13 00:00"},
      // Day of month and day of week both restricted: either one matches.
      {"0 0 20 * MON", "2024-10-11 13:05:09", "2024-10-14 00:00"},   // Monday, not the 20th
      {"0 0 12 * MON", "2024-10-11 13:05:09", "2024-10-12 00:00"},   // the 12th, a Saturday
      {"0 0 */2 * MON", "2024-10-11 13:05:09", "2024-10-13 00:00"},  // */2 restricts: odd days
      // Only one restricted: it alone decides.
      {"0 0 */1 * MON", "2024-10-11 13:05:09", "2024-10-14 00:00"},
      {"0 0 * 11 MON", "2024-10-11 13:05:09", "2024-11-04 00:00"},
      {"0 0 13 * *", "2024-10-11 13:05:09", "2024-10-13 00:00"},
  };
  for (const NextCase& c : cases) {
    const Schedule s = MustParse(c.expr);
    EXPECT_EQ(UtcText(s.Next(ParseUtc(c.after))), c.want) << c.expr << " after " << c.after;
  }
}

TEST_F(ScheduleTest, EveryEighthMinuteWrapsToTheHour) {
  const Schedule s = MustParse("*/8 * * * *");
  std::vector<std::string> fired;
  TimePoint t = Utc(2024, 10, 11, 13, 0);
  for (int i = 0; i < 9; ++i) {
    t = s.Next(t);
    fired.push_back(UtcText(t));
  }
  EXPECT_EQ(fired,
            (std::vector<std::string>{"2024-10-11 13:08", "2024-10-11 13:16", "2024-10-11 13:24",
                                      "2024-10-11 13:32", "2024-10-11 13:40", "2024-10-11 13:48",
                                      "2024-10-11 13:56", "2024-10-11 14:00", "2024-10-11 14:08"}));
}

TEST_F(ScheduleTest, EvaluatesInLocalTime) {
  tz_.Set("IST-5:30");  // UTC+05:30, no daylight saving
  const Schedule midnight = MustParse("0 0 * * *");
  EXPECT_EQ(UtcText(midnight.Next(Utc(2024, 10, 11, 0, 0))), "2024-10-11 18:30");
  // Day-of-week is the local day: Monday 00:00 local is Sunday 18:30 UTC.
  const Schedule monday = MustParse("0 0 * * 1");
  EXPECT_EQ(UtcText(monday.Next(Utc(2024, 10, 11, 0, 0))), "2024-10-13 18:30");
}

TEST_F(ScheduleTest, SkippedLocalTimeDoesNotFire) {
  // US Eastern: on 2024-03-10 clocks jump from 02:00 EST (07:00 UTC) to 03:00 EDT.
  tz_.Set("EST5EDT,M3.2.0,M11.1.0");
  const Schedule half_past_two = MustParse("30 2 * * *");
  // 02:30 does not exist on the 10th; the next one is 02:30 EDT on the 11th (06:30 UTC).
  EXPECT_EQ(UtcText(half_past_two.Next(Utc(2024, 3, 10, 5, 0))), "2024-03-11 06:30");
  // Every quarter hour: 01:45 EST is followed directly by 03:00 EDT.
  const Schedule quarters = MustParse("*/15 * * * *");
  EXPECT_EQ(UtcText(quarters.Next(Utc(2024, 3, 10, 6, 45))), "2024-03-10 07:00");
  EXPECT_EQ(UtcText(quarters.Next(Utc(2024, 3, 10, 7, 0))), "2024-03-10 07:15");
}

TEST_F(ScheduleTest, RepeatedLocalHourFiresOnce) {
  // US Eastern: on 2024-11-03 clocks go from 02:00 EDT (06:00 UTC) back to 01:00 EST, so
  // 01:00-01:59 happens twice: 05:00-05:59 UTC (EDT) and 06:00-06:59 UTC (EST).
  tz_.Set("EST5EDT,M3.2.0,M11.1.0");
  const Schedule half_past_one = MustParse("30 1 * * *");
  EXPECT_EQ(UtcText(half_past_one.Next(Utc(2024, 11, 3, 4, 0))), "2024-11-03 05:30");
  EXPECT_EQ(UtcText(half_past_one.Next(Utc(2024, 11, 3, 5, 30))), "2024-11-04 06:30");

  const Schedule every_twenty = MustParse("*/20 * * * *");
  // 01:40 EDT, then the repeated 01:00-01:40 is passed over until 02:00 EST (07:00 UTC).
  EXPECT_EQ(UtcText(every_twenty.Next(Utc(2024, 11, 3, 5, 30))), "2024-11-03 05:40");
  EXPECT_EQ(UtcText(every_twenty.Next(Utc(2024, 11, 3, 5, 40))), "2024-11-03 07:00");
  // Asked from inside the second pass (01:10 EST), nothing before 02:00 EST is due.
  const Schedule every_minute = MustParse("* * * * *");
  EXPECT_EQ(UtcText(every_minute.Next(Utc(2024, 11, 3, 6, 10))), "2024-11-03 07:00");
  // The hour after the repeat fires normally: 02:00, 02:01 EST.
  EXPECT_EQ(UtcText(every_minute.Next(Utc(2024, 11, 3, 7, 0))), "2024-11-03 07:01");
}

TEST_F(ScheduleTest, KeepsTheExpressionText) {
  EXPECT_EQ(MustParse(" */5  *\t* * * ").expr(), " */5  *\t* * * ");
}

struct BadCase {
  const char* expr;
  const char* error;
};

TEST_F(ScheduleTest, RejectsBadExpressions) {
  const std::vector<BadCase> cases = {
      {"", "expected 5 fields (minute hour day-of-month month day-of-week), got 0"},
      {"* * * *", "expected 5 fields (minute hour day-of-month month day-of-week), got 4"},
      {"0 * * * * *", "expected 5 fields (minute hour day-of-month month day-of-week), got 6"},
      {"60 * * * *", "minute: 60 is out of range 0-59"},
      {"99999999999999999999 * * * *", "minute: 99999999999999999999 is out of range 0-59"},
      {"* 24 * * *", "hour: 24 is out of range 0-23"},
      {"* * 0 * *", "day of month: 0 is out of range 1-31"},
      {"* * 32 * *", "day of month: 32 is out of range 1-31"},
      {"* * * 13 *", "month: 13 is out of range 1-12"},
      {"* * * 0 *", "month: 0 is out of range 1-12"},
      {"* * * * 8", "day of week: 8 is out of range 0-7"},
      {"*/0 * * * *", "minute: step \"0\" in \"*/0\" must be a number from 1 to 59"},
      {"*/ * * * *", "minute: step \"\" in \"*/\" must be a number from 1 to 59"},
      {"*/x * * * *", "minute: step \"x\" in \"*/x\" must be a number from 1 to 59"},
      {"* 1-5/24 * * *", "hour: step \"24\" in \"1-5/24\" must be a number from 1 to 23"},
      {"* * * * */7", "day of week: step \"7\" in \"*/7\" must be a number from 1 to 6"},
      {"1/2/3 * * * *", "minute: \"1/2/3\" has more than one \"/\""},
      {"5-1 * * * *", "minute: range \"5-1\" runs backwards"},
      {"* * * * FRI-MON", "day of week: range \"FRI-MON\" runs backwards"},
      {"a * * * *", "minute: \"a\" is not a number"},
      {"-1 * * * *", "minute: \"-1\" is not a value, range or *"},
      {"1- * * * *", "minute: \"1-\" is not a value, range or *"},
      {"1-2-3 * * * *", "minute: \"2-3\" is not a number"},
      {"*-5 * * * *", "minute: \"*\" is not a number"},
      {"1,,2 * * * *", "minute: empty item in list \"1,,2\""},
      {"1, * * * *", "minute: empty item in list \"1,\""},
      {"* * * JANUARY *", "month: \"JANUARY\" is not a number or month name (JAN-DEC)"},
      {"* * * MON *", "month: \"MON\" is not a number or month name (JAN-DEC)"},
      {"* * * * MON-FOO", "day of week: \"FOO\" is not a number or day name (SUN-SAT)"},
      {"* * JAN * *", "day of month: \"JAN\" is not a number"},
      {"0 0 30 2 *", "the selected days of month never occur in the selected months"},
      {"0 0 31 4,6,9,11 *", "the selected days of month never occur in the selected months"},
  };
  for (const BadCase& c : cases) {
    auto s = Schedule::Parse(c.expr);
    ASSERT_FALSE(s.has_value()) << c.expr;
    EXPECT_EQ(s.error().message, fmt::format("bad cron expression \"{}\": {}", c.expr, c.error));
  }
  // Impossible dates are fine when the day of week can also fire.
  EXPECT_TRUE(Schedule::Parse("0 0 30 2 MON").has_value());
}

}  // namespace
}  // namespace qm::cron
