// CSV records, value texts and highlighting.
#include <gtest/gtest.h>

#include "search/csv.h"
#include "search/highlight.h"
#include "search/result_map.h"

namespace qm::search {
namespace {

TEST(CSVTest, QuotesOnlyWhereNeeded) {
  struct Case {
    std::string field, want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" leading", "\" leading\""},
      {"\tleading tab", "\"\tleading tab\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"trailing ", "trailing "},
      {"\\.", "\"\\.\""},
      {"=1+2", "=1+2"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCSVField(out, c.field);
    EXPECT_EQ(out, c.want) << c.field;
  }
  std::string rec;
  AppendCSVRecord(rec, {"a", "b,c", ""});
  AppendCSVRecord(rec, {});
  EXPECT_EQ(rec, "a,\"b,c\",\n\n");
}

TEST(ValueTextTest, Kinds) {
  EXPECT_EQ(ValueText(sql::Null{}), "");
  EXPECT_EQ(ValueText(int64_t{-42}), "-42");
  EXPECT_EQ(ValueText(std::string("x")), "x");
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.5, "1.5"},        {0.1, "0.1"},         {100000.0, "100000"},
               {1e6, "1e+06"},      {1234567.0, "1.234567e+06"}, {0.0001, "0.0001"},
               {0.00001, "1e-05"},  {-2.25, "-2.25"},     {0.0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(FloatText(c.v), c.want) << c.v;
}

TEST(HighlightTest, LogTextIsNeverMarkup) {
  Markers m = NewMarkers();
  std::string msg = "<script>alert(1)</script> & " + m.open + "error" + m.close +
                    " <mark>fake</mark> \"q\" 'a'";
  EXPECT_EQ(HighlightHTML(msg, m),
            "&lt;script&gt;alert(1)&lt;/script&gt; &amp; <mark>error</mark> "
            "&lt;mark&gt;fake&lt;/mark&gt; &#34;q&#34; &#39;a&#39;");
  // Markers of another request are plain text here.
  Markers other = NewMarkers();
  EXPECT_NE(other.open, m.open);
  EXPECT_EQ(HighlightHTML(other.open + "x" + other.close, m).find("<mark>"), std::string::npos);
}

TEST(ResultMapTest, LaterDuplicateColumnWins) {
  ResultMap r;
  r.columns = {"timestamp", "id", "timestamp"};
  r.rows = {{"1", "7", "2"}};
  EXPECT_EQ(r.RowMapAt(0), (RowMap{{"id", "7"}, {"timestamp", "2"}}));
  EXPECT_EQ(r.EffectiveColumns(), (std::vector<size_t>{2, 1, 2}));
}

}  // namespace
}  // namespace qm::search
