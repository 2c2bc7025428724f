/*
 * Checks that the same moment gives the same text whether it arrives as a string, an integer or
 * JSON, and that other values pass through in text form. Each call names its zone, so results do
 * not depend on the machine's local time.
 */
#include "tmplfuncs/dates.h"

#include <gtest/gtest.h>

namespace qm::tmplfuncs {
namespace {

// Two hours ahead of UTC, so 11:05:09Z is shown as 13:05:09.
const Zone kCest = Zone::Fixed("CEST", 2 * 3600);

TEST(TSToDateTest, FormatsUnixSecondsAndPassesOtherTextThrough) {
  EXPECT_EQ(TSToDate("1728644709", kRFC3339, kCest), "2024-10-11T13:05:09+02:00");
  EXPECT_EQ(TSToDate("1728644709", kRFC3339, Zone::UTC()), "2024-10-11T11:05:09Z");
  EXPECT_EQ(TSToDate("-1", kRFC3339, Zone::UTC()), "1969-12-31T23:59:59Z");
  // Parsing takes the whole text or nothing: a fraction, a separator or a leading space means the
  // input is returned as it was.
  for (const char* text : {"", "yesterday", "1728644709.5", "1_728_644_709", " 1728644709"}) {
    EXPECT_EQ(TSToDate(text, kRFC3339, kCest), text);
  }
}

TEST(TimeToDateTest, TextIntegerAndOtherValues) {
  const std::string want = "Fri, October 11, 2024 at 1:05 PM";
  EXPECT_EQ(TimeToDate("1728644709", kLongDateTime, kCest), want);
  EXPECT_EQ(TimeToDate(std::string("1728644709"), kLongDateTime, kCest), want);
  EXPECT_EQ(TimeToDate(int64_t{1728644709}, kLongDateTime, kCest), want);
  // A plain int reaches the int64_t overload, because a built-in conversion is preferred over
  // constructing a json value.
  EXPECT_EQ(TimeToDate(1728644709, kLongDateTime, kCest), want);
  EXPECT_EQ(TimeToDate("not a time", kLongDateTime, kCest), "not a time");

  using nlohmann::json;
  EXPECT_EQ(TimeToDate(json("1728644709"), kLongDateTime, kCest), want);
  EXPECT_EQ(TimeToDate(json(int64_t{1728644709}), kLongDateTime, kCest), want);
  // The line above stores a signed number and the parser an unsigned one, so the two cover
  // separate cases of the switch.
  EXPECT_EQ(TimeToDate(json::parse("1728644709"), kLongDateTime, kCest), want);  // unsigned
  EXPECT_EQ(TimeToDate(json(-1), kRFC3339, Zone::UTC()), "1969-12-31T23:59:59Z");
  EXPECT_EQ(TimeToDate(json(1.5), kLongDateTime, kCest), "1.5");
  EXPECT_EQ(TimeToDate(json(true), kLongDateTime, kCest), "true");
  EXPECT_EQ(TimeToDate(json(nullptr), kLongDateTime, kCest), "<nil>");
  // This is 2^64 - 1, too large for int64, so it is written as a number and not as a date.
  EXPECT_EQ(TimeToDate(json::parse("18446744073709551615"), kLongDateTime, kCest),
            "18446744073709551615");
  EXPECT_EQ(TimeToDate(json::parse(R"([1,"a"])"), kLongDateTime, kCest), "[1 a]");
}

TEST(TimeFormatTest, FormatsTimePointWithItsFraction) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1728644709)) +
           std::chrono::milliseconds(123);
  EXPECT_EQ(timeFormat(t, "2006-01-02 15:04:05.000 -07:00", kCest),
            "2024-10-11 13:05:09.123 +02:00");
  // One millisecond before the epoch must round down to the previous second with .999, where
  // truncating toward zero would give second 00.
  auto before_epoch = std::chrono::system_clock::time_point(std::chrono::milliseconds(-1));
  EXPECT_EQ(timeFormat(before_epoch, "15:04:05.000", Zone::UTC()), "23:59:59.999");
}

}  // namespace
}  // namespace qm::tmplfuncs
