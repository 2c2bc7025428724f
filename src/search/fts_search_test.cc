/*
 * Checks the store search against lines whose ids and timestamps the tests choose themselves. The
 * tests add lines through the fixture, call SearchStore with a range in Unix seconds and fixed
 * markers, then compare rows, columns or error text. They cover the plain listing, highlighted
 * matches, empty ranges and syntax errors, ids out of time order, and ranking with the row limit.
 */
#include "search/fts_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "search/search_test_util.h"

namespace qm::search {
namespace {

using ::testing::ElementsAre;

class FTSSearchTest : public testing::StoreTest {
 protected:
  // Finds the id column by name, so it serves both result shapes. A result with no id column but
  // with rows makes at() throw, which fails the test.
  std::vector<int64_t> Ids(const ResultMap& r) {
    std::vector<int64_t> out;
    size_t col = 0;
    while (col < r.columns.size() && r.columns[col] != "id") ++col;
    for (const auto& row : r.rows) out.push_back(std::stoll(row.at(col)));
    return out;
  }
  Markers m_{"[[", "]]"};
};

TEST_F(FTSSearchTest, EmptyOrStarGivesNewestOfTheRangeWithAllColumns) {
  for (int i = 0; i < 150; ++i) Add("line " + std::to_string(i), 1000 + i);
  Add("too old", 10);
  Add("in the future", 5000);
  for (std::string words : {"", "*"}) {
    auto r = SearchStore(*store_, words, 500, 2000, m_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_THAT(r->columns, ElementsAre("id", "msg", "timestamp", "source"));
    ASSERT_EQ(r->rows.size(), 100u);
    EXPECT_EQ(r->rows.front()[1], "line 149");  // newest first
    EXPECT_EQ(r->rows.back()[1], "line 50");
    EXPECT_TRUE(r->mark_open.empty());
  }
}

TEST_F(FTSSearchTest, MatchesWithinTheRangeAreHighlighted) {
  Add("disk error on sda", 100);
  Add("all good", 150);
  Add("error again: error", 200);
  Add("old error", 10);
  auto r = SearchStore(*store_, "error", 50, 250, m_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(r->columns, ElementsAre("id", "timestamp", "msg"));
  // A set, because the order of the two ranked matches is not what is tested here.
  std::set<std::string> msgs;
  for (const auto& row : r->rows) msgs.insert(row[2]);
  EXPECT_EQ(msgs, (std::set<std::string>{"disk [[error]] on sda", "[[error]] again: [[error]]"}));
  EXPECT_EQ(r->mark_open, "[[");
}

TEST_F(FTSSearchTest, EmptyRangeGivesNoRowsButSyntaxErrorsStillFail) {
  Add("error", 100);
  // `to` other than "now" is the zero time: the range lies before every line.
  auto r = SearchStore(*store_, "error", 50, timeutil::kZeroTimeUnixSeconds, m_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->rows.empty());
  auto bad = SearchStore(*store_, "\"unbalanced", 0, 1000, m_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, ::testing::HasSubstr("unterminated string"));
  // Also when no line lies in the range.
  auto bad_empty = SearchStore(*store_, "AND AND", 5000, 6000, m_);
  ASSERT_FALSE(bad_empty);
  EXPECT_THAT(bad_empty.error().message, ::testing::HasSubstr("syntax error"));
}

// Ids do not follow timestamps exactly (single lines wait in a buffer while bulk lines are
// written): the id bound must never drop a line whose timestamp is in range.
TEST_F(FTSSearchTest, IdBoundIsExactWhenIdsAreOutOfTimeOrder) {
  std::mt19937 rng(7);
  std::map<int64_t, int64_t> ts_of;
  for (int i = 0; i < 400; ++i) {
    // Shifts each timestamp by -30 to 29 seconds: for i = 100 it lies in 1070..1129, so
    // neighbouring ids are often out of time order.
    int64_t ts = 1000 + i + static_cast<int64_t>(rng() % 60) - 30;
    std::string msg = (i % 3 == 0 ? "alpha " : "beta ") + std::to_string(i);
    ts_of[Add(msg, ts)] = ts;
  }
  for (auto [s, e] : std::vector<std::pair<int64_t, int64_t>>{
           {1100, 1130}, {900, 1010}, {1350, 1500}, {0, 5000}, {1200, 1200}}) {
    auto r = SearchStore(*store_, "alpha", s, e, m_);
    ASSERT_TRUE(r) << r.error().message;
    std::set<int64_t> got;
    for (auto id : Ids(*r)) got.insert(id);
    std::set<int64_t> want;
    // Ids run from 1 in the order of insertion, so id - 1 is the loop's i. Id 4 is i = 3, an
    // "alpha" line.
    for (auto [id, ts] : ts_of)
      if (ts >= s && ts <= e && (id - 1) % 3 == 0) want.insert(id);
    if (want.size() > 100) continue;  // the limit cuts; exactness checked on smaller ranges
    EXPECT_EQ(got, want) << "range " << s << ".." << e;
  }
}

TEST_F(FTSSearchTest, RankedBestFirstAndLimitedTo100) {
  for (int i = 0; i < 130; ++i) Add("noise word filler text number " + std::to_string(i), 100);
  // All lines share one timestamp, so time cannot decide the order. This one repeats the word and
  // holds nothing else, which the ranking favours; 131 lines match and 100 come back.
  int64_t best = Add("needle needle needle", 100);
  for (int i = 0; i < 130; ++i) Add("needle in a long haystack of words " + std::to_string(i), 100);
  auto r = SearchStore(*store_, "needle", 0, 200, m_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 100u);
  EXPECT_EQ(Ids(*r).front(), best);
}

}  // namespace
}  // namespace qm::search
