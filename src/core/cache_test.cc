/*
 * Drives a Cache through a clock variable captured by reference, so lifetimes are tested by moving
 * time forward by hand instead of sleeping.
 */
#include "core/cache.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Cache, EntriesExpireByTheirOwnLifetime) {
  auto now = Cache::Clock::time_point{};
  Cache cache(std::chrono::minutes(5), [&] { return now; });
  cache.Set("default", 1);
  cache.Set("forever", std::string("x"), Cache::kNoExpiry);
  cache.Set("hour", 3, std::chrono::hours(1));
  now += std::chrono::minutes(6);
  EXPECT_FALSE(cache.Has("default"));
  EXPECT_EQ(cache.GetAs<std::string>("forever"), "x");
  EXPECT_EQ(cache.GetAs<int>("hour"), 3);
  EXPECT_FALSE(cache.GetAs<std::string>("hour").has_value()) << "wrong type reads as absent";
  EXPECT_EQ(cache.Sweep(), 1u);
  // The clock is now at 1 h 6 min, past the one-hour entry's lifetime; only the entry without
  // expiry stays.
  now += std::chrono::hours(1);
  EXPECT_EQ(cache.Sweep(), 1u);
  EXPECT_EQ(cache.Size(), 1u);
}

}  // namespace
}  // namespace qm
