/*
 * Exercises the reading of stored log lines: level and field parsing on single strings first, then
 * paging, histogram, context and facets on a store filled through Add. The store tests rely on ids
 * rising by one per added line, so they state expected results as ids. Word searches page by id,
 * searches without words by time, and the paging tests store lines out of time order to tell the
 * two apart.
 */
#include "search/log_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search/search_test_util.h"

namespace qm::search {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A level comes from a level or severity key, or else from a level word near the start of a plain
// line. An "error" inside a JSON msg does not count, nor does "/errors", where it is part of a
// longer word.
TEST(LineFields, LevelsAndFieldsOfJsonLogfmtAndPlainLines) {
  struct Case {
    std::string line;
    LineLevel level;
  } cases[] = {
      {R"({"level":"ERROR","msg":"x"})", LineLevel::kError},
      {R"({"severity":"warning"})", LineLevel::kWarn},
      {R"({"msg":"error in text is not a level"})", LineLevel::kNone},
      {"ts=1 level=info msg=\"ok\"", LineLevel::kInfo},
      {"2026-12-18 12:00:01 [WARN] disk 91% full", LineLevel::kWarn},
      {"E: ERROR: payment declined", LineLevel::kError},
      {"DEBUG starting", LineLevel::kDebug},
      {"GET /errors 200", LineLevel::kNone},
      {"one two three four five error six", LineLevel::kNone},  // past the fifth word
      {"", LineLevel::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelOf(c.line), c.level) << c.line;

  // Nested objects flatten to dotted names, a null is left out and an array stays one value as its
  // JSON text. Pairs keep the order of the line.
  EXPECT_THAT(FieldsOf(R"({"a":1,"http":{"status":500,"path":"/x"},"n":null,"t":true,"l":[1,2]})"),
              ElementsAre(Pair("a", "1"), Pair("http.status", "500"), Pair("http.path", "/x"),
                          Pair("t", "true"), Pair("l", "[1,2]")));
  EXPECT_THAT(FieldsOf(R"(level=warn msg="a b \"c\"" plain word user=7)"),
              ElementsAre(Pair("level", "warn"), Pair("msg", "a b \"c\""), Pair("user", "7")));
  EXPECT_TRUE(FieldsOf("no pairs here").empty());
  EXPECT_TRUE(FieldsOf("{broken json").empty());
  EXPECT_EQ(FieldOf(R"({"http":{"status":500}})", "http.status"), "500");
  // A key spelled "a.b" wins over the nested path from a to b.
  EXPECT_EQ(FieldOf(R"({"a.b":"exact","a":{"b":"nested"}})", "a.b"), "exact");
  EXPECT_EQ(FieldOf("user=7 x=1", "user"), "7");
  EXPECT_EQ(FieldOf(R"({"a":{"b":1}})", "a"), std::nullopt);
  EXPECT_EQ(FieldOf("plain", "a"), std::nullopt);
  // A parser that recurses once per bracket could run out of stack here; the lookup has to end
  // with no value.
  EXPECT_EQ(FieldOf(std::string(100000, '[') , "a"), std::nullopt);
}

class LogQueryTest : public testing::StoreTest {
 protected:
  std::vector<int64_t> Ids(const LinePage& p) {
    std::vector<int64_t> out;
    for (const auto& r : p.rows) out.push_back(r.id);
    return out;
  }
  LineQuery Q(std::string words, int64_t start, int64_t end) {
    LineQuery q;
    q.words = std::move(words);
    q.start = start;
    q.end = end;
    return q;
  }
  Markers m_{"[[", "]]"};
};

// Newest first by id, pages by keyset, a range up to now and one in the past, and a line
// stored out of time order (older timestamp, newer id) still found in its range.
TEST_F(LogQueryTest, FullTextPagesNewestFirstAndFindsLinesStoredOutOfOrder) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(Add("request " + std::to_string(i) + " ok", 1000 + i));
  int64_t late = Add("request late arrival", 1010);  // arrived last, stamped early
  // The range leaves out ids[0] to ids[4] and holds 245 numbered lines plus the late one, 246 in
  // all. Page one is the late line and ids[249] to ids[151], page two ids[150] to ids[51], page
  // three the 46 from ids[50] to ids[5].
  auto q = Q("request", 1005, 1249);                    // up to the newest line
  auto p1 = ReadLines(*store_, q, LineOrder::kNewest, 0, 100, m_);
  ASSERT_TRUE(p1) << p1.error().message;
  ASSERT_EQ(p1->rows.size(), 100u);
  EXPECT_TRUE(p1->more);
  EXPECT_EQ(p1->rows[0].id, late);
  EXPECT_EQ(p1->rows[0].msg, "[[request]] late arrival");
  EXPECT_EQ(p1->rows[1].id, ids[249]);
  auto p2 = ReadLines(*store_, q, LineOrder::kNewest, p1->rows.back().id, 100, m_);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->rows.front().id, p1->rows.back().id - 1);
  auto p3 = ReadLines(*store_, q, LineOrder::kNewest, p2->rows.back().id, 100, m_);
  ASSERT_TRUE(p3);
  EXPECT_FALSE(p3->more);
  EXPECT_EQ(p3->rows.size(), 245u - 199u);  // 1005..1249 plus the late one, less two pages
  EXPECT_EQ(p3->rows.back().id, ids[5]);

  // Both ends are inclusive: ids[8] to ids[11] match, and the late line stamped 1010 still leads
  // because the order goes by id.
  auto past = ReadLines(*store_, Q("request", 1008, 1011), LineOrder::kNewest, 0, 100, m_);
  ASSERT_TRUE(past);
  EXPECT_EQ(Ids(*past), (std::vector<int64_t>{late, ids[11], ids[10], ids[9], ids[8]}));
  auto ranked = ReadLines(*store_, Q("late", 0, 5000), LineOrder::kRank, 0, 10, m_);
  ASSERT_TRUE(ranked);
  EXPECT_EQ(Ids(*ranked), (std::vector<int64_t>{late}));
  auto bad = ReadLines(*store_, Q("\"unclosed", 0, 5000), LineOrder::kNewest, 0, 10, m_);
  EXPECT_FALSE(bad);
}

TEST_F(LogQueryTest, EveryLinePagesByTimeAndFiltersAreExact) {
  Add(R"({"level":"error","status":500,"path":"/a"})", 100);
  Add(R"({"level":"info","status":200,"path":"/a"})", 101);
  Add("level=error status=500 path=/b", 102);
  Add("ERROR plain line", 103);
  Add(R"({"level":"info","status":200})", 100);  // newer id, older time
  auto q = Q("", 0, 1000);
  auto p = ReadLines(*store_, q, LineOrder::kNewest, 0, 2, m_);
  ASSERT_TRUE(p);
  EXPECT_EQ(Ids(*p), (std::vector<int64_t>{4, 3}));
  auto next = ReadLines(*store_, q, LineOrder::kNewest, 3, 2, m_);
  ASSERT_TRUE(next);
  EXPECT_EQ(Ids(*next), (std::vector<int64_t>{2, 5}));
  next = ReadLines(*store_, q, LineOrder::kNewest, 5, 2, m_);
  ASSERT_TRUE(next);
  EXPECT_EQ(Ids(*next), (std::vector<int64_t>{1}));
  EXPECT_FALSE(next->more);

  struct Case {
    std::vector<FieldFilter> filters;
    std::string words;
    std::vector<int64_t> ids;
  } cases[] = {
      {{{"status", "500"}}, "", {3, 1}},
      {{{"level", "error"}}, "", {4, 3, 1}},
      {{{"level", "error", true}}, "", {2, 5}},
      {{{"status", "500", true}}, "", {4, 2, 5}},  // lines without the field stay
      {{{"path", "/a"}, {"status", "200"}}, "", {2}},
      {{{"status", "500"}}, "path", {3, 1}},
  };
  for (const auto& c : cases) {
    auto fq = Q(c.words, 0, 1000);
    fq.filters = c.filters;
    auto r = ReadLines(*store_, fq, LineOrder::kNewest, 0, 10, m_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Ids(*r), c.ids) << c.words << " " << c.filters.front().field;
  }
}

TEST_F(LogQueryTest, HistogramCountsEveryMatchAndSplitsLevels) {
  // Ten lines share each second, so stamps run from 1000 to 1059 and each 10-second bucket gets
  // 100 lines.
  for (int i = 0; i < 600; ++i) {
    Add(std::string(i % 3 == 0 ? "ERROR" : "INFO") + " job " + std::to_string(i), 1000 + i / 10);
  }
  Add("INFO unrelated", 1000);
  auto h = ReadHistogram(*store_, Q("job", 1000, 1059), 6);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->step, 10);
  ASSERT_EQ(h->counts.size(), 6u);
  EXPECT_EQ(h->total, 600);
  EXPECT_FALSE(h->estimated);  // 100 per bucket: all read
  const int64_t errors[] = {34, 33, 33, 34, 33, 33};  // every third job of each hundred
  for (size_t b = 0; b < 6; ++b) {
    EXPECT_EQ(h->counts[b][static_cast<size_t>(LineLevel::kError)], errors[b]) << b;
    EXPECT_EQ(h->counts[b][static_cast<size_t>(LineLevel::kInfo)], 100 - errors[b]) << b;
  }
  auto all = ReadHistogram(*store_, Q("", 1000, 1059), 1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 601);
  ASSERT_EQ(all->counts.size(), 1u);
  EXPECT_TRUE(all->estimated);  // 601 lines, 200 read for the split
  int64_t sum = 0;
  // The split by level is estimated from a sample, but its parts must still add up to the exact
  // total after rounding.
  for (auto n : all->counts[0]) sum += n;
  EXPECT_EQ(sum, 601);
  auto filtered = Q("job", 1000, 1059);
  filtered.filters = {{"level", "error"}};
  h = ReadHistogram(*store_, filtered, 6);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->total, 200);
  EXPECT_EQ(h->counts[0][static_cast<size_t>(LineLevel::kError)], 34);
}

TEST_F(LogQueryTest, ContextAroundALineAndFacetsOfTheNewestMatches) {
  for (int i = 1; i <= 30; ++i) {
    Add(fmt::format(R"({{"level":"{}","status":{},"req":"r{}"}})", i % 5 ? "info" : "warn",
                    i % 2 ? 200 : 404, i),
        100 + i);
  }
  // The three lines before 15 are 12 to 14, oldest first, with 1 to 11 left above. Of the 20 asked
  // for after it only 16 to 30 exist, so nothing remains below.
  auto ctx = ReadContext(*store_, 15, 3, 20);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->found);
  EXPECT_EQ(ctx->line.id, 15);
  ASSERT_EQ(ctx->before.size(), 3u);
  EXPECT_EQ(ctx->before.front().id, 12);
  EXPECT_TRUE(ctx->more_above);
  EXPECT_EQ(ctx->after.size(), 15u);
  EXPECT_FALSE(ctx->more_below);
  auto none = ReadContext(*store_, 99, 3, 3);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);

  // The newest 20 lines are 11 to 30: 15, 20, 25 and 30 are warn, which leaves 16 info. Status
  // splits 10 to 10, so the test checks the top count but not which value leads.
  auto f = ReadFacets(*store_, Q("", 0, 1000), 20);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->lines, 20);
  ASSERT_EQ(f->fields.size(), 2u);  // level and status; req is unique per line
  EXPECT_EQ(f->fields[0].field, "level");
  EXPECT_EQ(f->fields[0].top[0].value, "info");
  EXPECT_EQ(f->fields[0].top[0].count, 16);
  EXPECT_EQ(f->fields[1].field, "status");
  EXPECT_EQ(f->fields[1].top.size(), 2u);
  EXPECT_EQ(f->fields[1].top[0].count, 10);
}

TEST_F(LogQueryTest, APassedDeadlineCutsTheReadWithoutAnError) {
  {
    auto w = store_->Writer();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->db().Run(
        "with recursive n(i) as (select 0 union all select i + 1 from n where i < 2999) "
        "insert into logs (source, timestamp, msg) select 'tok', 1000 + i, 'busy line ' || i from n"));
  }
  auto q = Q("busy", 0, 10000);
  // The deadline has passed before the read starts, so the outcome does not hang on timing. A
  // total below 3000 shows that counting really stopped early.
  q.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto h = ReadHistogram(*store_, q, 10);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_TRUE(h->cut);
  EXPECT_LT(h->total, 3000);
}

}  // namespace
}  // namespace qm::search
