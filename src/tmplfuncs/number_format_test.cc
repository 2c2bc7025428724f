/*
 * Checks size and digit-group formatting against tables of exact strings, concentrating on
 * rounding edges, unit changes and the ends of the integer ranges.
 */
#include "tmplfuncs/number_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::tmplfuncs {
namespace {

// The unit is picked before rounding, so 999999 stays in kB and prints as 1000. For 9999 the
// one-decimal rounding reaches 10, which switches to whole numbers; 9949 only reaches 9.9.
TEST(BytesTest, DecimalUnits) {
  struct Case {
    uint64_t size;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {7, "7 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1234, "1.2 kB"},
      {1250, "1.3 kB"},  // halves up
      {9949, "9.9 kB"},
      {9999, "10 kB"},
      {12500, "13 kB"},
      {123456, "123 kB"},
      {999999, "1000 kB"},
      {1000000, "1.0 MB"},
      {1520435, "1.5 MB"},
      {1000000000, "1.0 GB"},
      {5500000000, "5.5 GB"},
      {1000000000000, "1.0 TB"},
      {1000000000000000, "1.0 PB"},
      {1000000000000000000, "1.0 EB"},
      {std::numeric_limits<uint64_t>::max(), "18 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(Bytes(c.size), c.want) << c.size;
}

// The sign must not count as a digit: -999 gets no comma.
TEST(CommaTest, GroupsOfThree) {
  struct Case {
    int64_t v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {-999, "-999"},
      {-1234, "-1,234"},
      {-1000000, "-1,000,000"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const Case& c : cases) EXPECT_EQ(Comma(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace qm::tmplfuncs
