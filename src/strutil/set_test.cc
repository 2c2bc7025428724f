/*
 * Checks the membership, duplicate handling and copying of Set through its public members,
 * comparing lists without regard to order because List promises none.
 */
#include "strutil/set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::strutil {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(SetTest, IncludeAndHas) {
  Set s;
  EXPECT_TRUE(s.Empty());
  EXPECT_FALSE(s.Has("tok"));
  s.Include("tok");
  s.Include("tok");  // a repeat changes nothing
  // The empty text is an ordinary member and counts towards the size of 2.
  s.Include("");
  EXPECT_TRUE(s.Has("tok"));
  EXPECT_TRUE(s.Has(""));
  EXPECT_FALSE(s.Has("to"));
  EXPECT_FALSE(s.Has("TOK"));
  EXPECT_EQ(s.Size(), 2u);
  EXPECT_THAT(s.List(), UnorderedElementsAre("tok", ""));
}

TEST(SetTest, IncludeListAddsEveryItemOnce) {
  Set s{"a"};
  // "a" is already in the set and "b" comes twice in the list, so both kinds of repeat are
  // covered.
  std::vector<std::string> more = {"b", "a", "c", "b"};
  s.IncludeList(more);
  s.IncludeList({"d"});
  EXPECT_THAT(s.List(), UnorderedElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(Set().List(), IsEmpty());
}

TEST(SetTest, CopiesAreIndependent) {
  Set a{"x"};
  Set b = a;
  b.Include("y");
  EXPECT_FALSE(a.Has("y"));
  EXPECT_TRUE(b.Has("x"));
}

}  // namespace
}  // namespace qm::strutil
