#include "timeutil/instant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace qm::timeutil {
namespace {

TEST(InstantTest, ZeroTime) {
  Instant zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_EQ(zero.Nanos(), 0);
  EXPECT_FALSE(Instant::FromUnix(0).IsZero());
  EXPECT_LT(zero, Instant::FromUnix(-62135596800, 1));
}

TEST(InstantTest, NormalisesNanoseconds) {
  Instant t = Instant::FromUnix(10, -1);
  EXPECT_EQ(t.UnixSeconds(), 9);
  EXPECT_EQ(t.Nanos(), 999'999'999);
  t = Instant::FromUnix(10, 2'500'000'000);
  EXPECT_EQ(t.UnixSeconds(), 12);
  EXPECT_EQ(t.Nanos(), 500'000'000);
  // Before 1970 the seconds round down and the nanoseconds stay positive.
  t = Instant::FromSysTime(std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1)));
  EXPECT_EQ(t.UnixSeconds(), -1);
  EXPECT_EQ(t.Nanos(), 999'999'999);
}

TEST(InstantTest, Arithmetic) {
  const Instant t = Instant::FromUnix(1000, 900'000'000);
  EXPECT_EQ(t.Add(200'000'000), Instant::FromUnix(1001, 100'000'000));
  EXPECT_EQ(t.Subtract(901'000'000), Instant::FromUnix(999, 999'000'000));
  EXPECT_EQ(t.Subtract(-kHour), t.Add(kHour));
  EXPECT_EQ(t.Add(kDay).Sub(t), kDay);
  EXPECT_EQ(t.Sub(t.Add(kDay)), -kDay);
  // The most negative Duration can be subtracted, and differences too wide saturate.
  constexpr Duration kMin = std::numeric_limits<Duration>::min();
  constexpr Duration kMax = std::numeric_limits<Duration>::max();
  EXPECT_EQ(t.Subtract(kMin).Sub(t), kMax);  // |kMin| is one past kMax
  EXPECT_EQ(t.Sub(Instant()), kMax);
  EXPECT_EQ(Instant().Sub(t), kMin);
}

}  // namespace
}  // namespace qm::timeutil
