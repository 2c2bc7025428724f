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

TEST(BodyBudgetTest, OneKeyHoldsAtMostItsShareAndKeylessHoldsOnlyTheTotal) {
  auto budget = std::make_shared<BodyBudget>(100, 30);
  BodyHold a1(budget, "203.0.113.7"), a2(budget, "203.0.113.7"), b(budget, "198.51.100.1");
  BodyHold local(budget);  // no key: only the total applies
  EXPECT_TRUE(a1.GrowTo(20));
  EXPECT_FALSE(a2.GrowTo(11));  // 31 for one address
  EXPECT_TRUE(a2.GrowTo(10));
  EXPECT_EQ(budget->HeldBy("203.0.113.7"), 30u);
  EXPECT_TRUE(b.GrowTo(30));  // another address has its own share
  EXPECT_FALSE(local.GrowTo(41));  // the total still bounds everyone
  EXPECT_TRUE(local.GrowTo(40));
  EXPECT_EQ(budget->held(), 100u);
  a1.Reset();
  EXPECT_EQ(budget->HeldBy("203.0.113.7"), 10u);
  {
    BodyHold moved = std::move(a2);  // the key moves with the bytes
  }
  EXPECT_EQ(budget->HeldBy("203.0.113.7"), 0u);
  EXPECT_EQ(budget->held(), 70u);
}

}  // namespace
}  // namespace qm::http
