/*
 * Checks which texts ParseInt64 takes as whole decimal integers and which it refuses.
 */
#include "strutil/parse_int.h"

#include <gtest/gtest.h>

namespace qm::strutil {
namespace {

TEST(ParseInt64Test, AcceptsOnlyPlainDecimalIntegers) {
  EXPECT_EQ(ParseInt64("0"), 0);
  EXPECT_EQ(ParseInt64("1728651909"), 1728651909);
  EXPECT_EQ(ParseInt64("+42"), 42);
  EXPECT_EQ(ParseInt64("-42"), -42);
  EXPECT_EQ(ParseInt64("007"), 7);
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  // The minimum has no positive counterpart in 64 bits, so it parses only because the minus sign
  // reaches from_chars together with the digits.
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1.0", "1e3", "0x10", "1_000", "--1", "+-1",
                          "-+1", "abc", "9223372036854775808", "-9223372036854775809"}) {
    EXPECT_EQ(ParseInt64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qm::strutil
