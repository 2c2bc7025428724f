#include "http/body_budget.h"

#include <gtest/gtest.h>

namespace qm::http {
namespace {

TEST(BodyBudgetTest, HoldsGrowWithinTheBoundAndGiveBackOnReset) {
  auto budget = std::make_shared<BodyBudget>(100);
  BodyHold a(budget), b(budget);
  EXPECT_TRUE(a.GrowTo(60));
  EXPECT_TRUE(a.GrowTo(40));  // never shrinks by growing
  EXPECT_EQ(budget->held(), 60u);
  EXPECT_FALSE(b.GrowTo(41));
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_TRUE(b.GrowTo(40));
  EXPECT_EQ(budget->held(), 100u);
  {
    BodyHold moved = std::move(a);  // the bytes move with the hold
    EXPECT_EQ(budget->held(), 100u);
  }
  EXPECT_EQ(budget->held(), 40u);
  b.Reset();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_FALSE(b.GrowTo(101));
  BodyHold unbounded;
  EXPECT_TRUE(unbounded.GrowTo(size_t{1} << 40));
}

}  // namespace
}  // namespace qm::http
