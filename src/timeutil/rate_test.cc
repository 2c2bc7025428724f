/*
 * Feeds small hand-computed series through the rate calculation and checks buckets, sign and empty
 * input.
 */
#include "timeutil/rate.h"

#include <gtest/gtest.h>

namespace qm::timeutil {
namespace {

constexpr Duration kBucket = 60 * kSecond;

TEST(RateAggregatePointsTest, MeansRatesPerMinuteBucketOfTheLaterPoint) {
  // Rates 2.0 (bucket 0), then 1.0 and 2.0 (both bucket 60, mean 1.5).
  auto rates = RateAggregatePoints({{0, 0}, {30, 60}, {60, 90}, {90, 150}}, kBucket);
  auto [ts, vs] = SplitAndSortTimeSeries(rates);
  EXPECT_EQ(ts, (std::vector<int64_t>{0, 60}));
  // Exact comparison works because these rates and their mean have exact binary forms.
  EXPECT_EQ(vs, (std::vector<double>{2.0, 1.5}));
}

TEST(RateAggregatePointsTest, ADropGivesANegativeRate) {
  // The drop of 95 over 5 seconds gives -19, filed under 120, the bucket holding the later point
  // at 125.
  auto rates = RateAggregatePoints({{120, 100}, {125, 5}}, kBucket);
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_DOUBLE_EQ(rates.at(120), -19.0);
}

TEST(RateAggregatePointsTest, FewerThanTwoPointsGiveNothing) {
  EXPECT_TRUE(RateAggregatePoints({}, kBucket).empty());
  // A single point has no neighbour to form a rate with.
  EXPECT_TRUE(RateAggregatePoints({{60, 1}}, kBucket).empty());
}

TEST(SplitAndSortTimeSeriesTest, EmptyGivesTwoEmptyArrays) {
  auto [ts, vs] = SplitAndSortTimeSeries({});
  EXPECT_TRUE(ts.empty());
  EXPECT_TRUE(vs.empty());
}

}  // namespace
}  // namespace qm::timeutil
