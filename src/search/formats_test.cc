// CSV records, value texts and highlighting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search/csv.h"
#include "search/date_time_text.h"
#include "search/highlight.h"
#include "search/result_map.h"

namespace qm::search {
namespace {

// Pairs each reason for quoting with a near miss: a leading space is quoted and a trailing one is
// not, and "=1+2" goes out unchanged because a formula sign is no reason to quote. The no-break
// space case covers white space of more than one byte.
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
  // Both records land in the same string. The comma before the first line feed stands for the
  // empty third field, and the second line feed is the whole of the record without fields.
  EXPECT_EQ(rec, "a,\"b,c\",\n\n");
}

// The floating-point cases fix where the notation changes: 100000 and 0.0001 stay plain, while 1e6
// and 0.00001 take an exponent of at least two digits. 1234567 keeps all its digits in exponent
// form.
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

// The message mixes real markers with a typed mark tag. Only the markers may become tags;
// everything else, quotes included, must come out escaped.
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
  // The first "timestamp" value, "1", is lost: the map keeps one value for each name, that of the
  // last column.
  EXPECT_EQ(r.RowMapAt(0), (RowMap{{"id", "7"}, {"timestamp", "2"}}));
  // One index for each column, pointing at the column whose value counts: positions 0 and 2 share
  // a name, so both give 2.
  EXPECT_EQ(r.EffectiveColumns(), (std::vector<size_t>{2, 1, 2}));
}

}  // namespace
}  // namespace qm::search

namespace qm::search {
namespace {

TEST(DateTimeTextTest, StoredFormsBecomeRFC3339) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not a date-time text, kept as it is
  } cases[] = {
      {"2024-10-11 13:05:09.123+02:00", "2024-10-11T13:05:09.123+02:00"},
      {"2024-10-11 13:05:09.120000000+00:00", "2024-10-11T13:05:09.12Z"},
      {"2024-10-11T13:05:09.000Z", "2024-10-11T13:05:09Z"},
      {"2024-10-11 13:05:09-0530", "2024-10-11T13:05:09-05:30"},
      {"2024-10-11 13:05:09", "2024-10-11T13:05:09Z"},
      {"2024-10-11T13:05", "2024-10-11T13:05:00Z"},
      {"2024-10-11", "2024-10-11T00:00:00Z"},
      {"2024-02-30 10:00:00", nullptr},
      {"2024-10-11 25:00:00", nullptr},
      {"2024-10-11 13:05:09 junk", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = DateTimeTextRFC3339(c.in);
    if (c.out) {
      // The placeholder turns a missing result into a readable mismatch instead of a read from an
      // empty optional.
      EXPECT_EQ(got.value_or("<none>"), c.out) << c.in;
    } else {
      // The streamed text is evaluated only when the expectation fails, and then `got` holds a
      // value, so reading it is valid.
      EXPECT_FALSE(got) << c.in << " -> " << *got;
    }
  }
  EXPECT_EQ(UnixTimeRFC3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UnixTimeRFC3339(1700000000), "2023-11-14T22:13:20Z");
  // Beyond 1e12, so read as milliseconds: 1700000000 s and 250 ms, the latter trimmed to ".25".
  EXPECT_EQ(UnixTimeRFC3339(1700000000250), "2023-11-14T22:13:20.25Z");
  // Small negative values are seconds before 1970; the day is rounded down, not toward zero.
  EXPECT_EQ(UnixTimeRFC3339(-1), "1969-12-31T23:59:59Z");
  EXPECT_TRUE(IsDateTimeDeclType("DATETIME"));
  EXPECT_TRUE(IsDateTimeDeclType("Timestamp"));
  EXPECT_FALSE(IsDateTimeDeclType("INTEGER"));
  EXPECT_FALSE(IsDateTimeDeclType(""));
}

// Only columns declared as dates change; an integer "timestamp" of the log stores (declared
// INTEGER) and expressions stay as they are.
TEST(DateTimeTextTest, RowMapsConvertOnlyDateTimeColumns) {
  // `timestamp` and `when` hold the same integer and differ only in declared type, so the type
  // alone must decide. `note` holds a readable date but has no declared type, and must stay as it
  // is.
  sqlsafe::QueryResult r;
  r.columns = {"created_at", "timestamp", "when", "note"};
  r.decl_types = {"DATETIME", "INTEGER", "timestamp", ""};
  r.rows = {{std::string("2024-10-11 13:05:09.5+00:00"), int64_t{1700000000},
             int64_t{1700000000}, std::string("2024-10-11 13:05:09")},
            {std::string("not a date"), sql::Null{}, sql::Null{}, sql::Null{}}};
  ResultMap m = FromQueryResult(r);
  EXPECT_THAT(m.rows[0], ::testing::ElementsAre("2024-10-11T13:05:09.5Z", "1700000000",
                                                "2023-11-14T22:13:20Z", "2024-10-11 13:05:09"));
  // In a date column, text that cannot be read is kept and a null becomes empty text; neither
  // fails the row.
  EXPECT_THAT(m.rows[1], ::testing::ElementsAre("not a date", "", "", ""));
}

}  // namespace
}  // namespace qm::search
