#include "sqlfmt/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sqlfmt/test_corpus.h"
#include "sqlfmt/tokenizer.h"

namespace qm::sqlfmt {
namespace {

using testing::SelectCorpus;

// Columns of each line, a tab counting 4.
std::vector<int> LineWidths(const std::string& s) {
  std::vector<int> out{0};
  for (unsigned char c : s) {
    if (c == '\n') {
      out.push_back(0);
    } else if (c == '\t') {
      out.back() += 4;
    } else if ((c & 0xC0) != 0x80) {
      out.back() += 1;
    }
  }
  return out;
}

struct Golden {
  std::string in;
  std::string want;
};

TEST(PrettyPrintTest, LaysOutByTheRules) {
  const std::vector<Golden> cases = {
      // Short enough: one line, spacing normalised, keyword case kept.
      {"SELECT  id,msg\n FROM logs", "SELECT id, msg FROM logs"},
      // The search page's default statement is 63 columns: one clause per line.
      {"select timestamp, * from logs order by timestamp desc limit 50;",
       "select timestamp, *\nfrom logs\norder by timestamp desc\nlimit 50;"},
      // A select list that does not fit: a line break after every column.
      {"SELECT id, json_extract(msg, '$.level') AS level, json_extract(msg, '$.service') AS "
       "service FROM logs WHERE timestamp > strftime('%s', 'now', '-1 hour') AND msg LIKE "
       "'%error%' AND source = 'api' ORDER BY timestamp DESC",
       "SELECT\n\tid,\n\tjson_extract(msg, '$.level') AS level,\n\tjson_extract(msg, "
       "'$.service') AS service\nFROM logs\nWHERE\n\ttimestamp > strftime('%s', 'now', '-1 "
       "hour')\n\tAND msg LIKE '%error%'\n\tAND source = 'api'\nORDER BY timestamp DESC"},
      // BETWEEN's AND is not a break point; a long ON condition moves below its JOIN.
      {"select a.id from logs a left outer join logs b on a.id = b.id + 1 and a.source = "
       "b.source where a.timestamp between 1 and 2",
       "select a.id\nfrom\n\tlogs a\n\tleft outer join logs b\n\t\ton a.id = b.id + 1 and "
       "a.source = b.source\nwhere a.timestamp between 1 and 2"},
      {"with recent as (select id, msg, timestamp from logs where timestamp > 1000), counts as "
       "(select count(*) as n from recent) select * from recent, counts",
       "with recent as (\n\tselect id, msg, timestamp\n\tfrom logs\n\twhere timestamp > "
       "1000\n),\ncounts as (select count(*) as n from recent)\nselect *\nfrom recent, counts"},
      {"select case when msg = 'error' then 'E' when msg = 'warn' then 'W' else 'other' end "
       "as lvl, count(*) from logs",
       "select\n\tcase\n\t\twhen msg = 'error' then 'E'\n\t\twhen msg = 'warn' then "
       "'W'\n\t\telse 'other'\n\tend as lvl,\n\tcount(*)\nfrom logs"},
      {"select id, row_number() over (partition by source order by timestamp desc rows between "
       "unbounded preceding and current row) as rn from logs",
       "select\n\tid,\n\trow_number() over (\n\t\tpartition by source\n\t\torder by timestamp "
       "desc\n\t\trows between unbounded preceding and current row\n\t) as rn\nfrom logs"},
      {"select * from (select id, msg from logs where msg match 'error' order by rank) as t "
       "where t.id > 5",
       "select *\nfrom (\n\tselect id, msg\n\tfrom logs\n\twhere msg match 'error'\n\torder by "
       "rank\n) as t\nwhere t.id > 5"},
      // Comments stay where they were; a "--" comment always ends its line.
      {"select id, -- the key\n msg /* the text */ from logs -- all\n where id = 1",
       "select\n\tid, -- the key\n\tmsg /* the text */\nfrom logs -- all\nwhere id = 1"},
      {"-- first\nselect 1", "-- first\nselect 1"},
      // A literal over several lines is kept byte for byte.
      {"select 'a\n  b' as s", "select 'a\n  b' as s"},
      {"select 1 union all select 2", "select 1 union all select 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PrettyPrint(c.in), c.want);
  }
}

TEST(PrettyPrintTest, KeepsEveryTokenAndIsStable) {
  for (const std::string& sql : SelectCorpus()) {
    SCOPED_TRACE(sql);
    const auto want = TokenTexts(sql);
    std::string pretty = PrettyPrint(sql);
    std::string canonical = CanonicalSQL(sql);
    EXPECT_EQ(TokenTexts(pretty), want);
    EXPECT_EQ(TokenTexts(canonical), want);
    // Formatting the output again changes nothing.
    EXPECT_EQ(PrettyPrint(pretty), pretty);
    EXPECT_EQ(CanonicalSQL(canonical), canonical);
    EXPECT_EQ(CanonicalSQL(pretty), canonical);
    // No line ends in white space or starts with a space; indentation is tabs.
    EXPECT_EQ(pretty.find(" \n"), std::string::npos);
    EXPECT_EQ(pretty.find("\n "), std::string::npos) << pretty;
    EXPECT_EQ(pretty.find("\t\n"), std::string::npos);
  }
}

TEST(PrettyPrintTest, LinesFitUnlessOneTokenIsTooLong) {
  for (const std::string& sql : SelectCorpus()) {
    SCOPED_TRACE(sql);
    std::string pretty = PrettyPrint(sql);
    size_t start = 0;
    for (int width : LineWidths(pretty)) {
      size_t end = pretty.find('\n', start);
      std::string line = pretty.substr(start, end == std::string::npos ? end : end - start);
      start = end == std::string::npos ? pretty.size() : end + 1;
      if (width <= 60) continue;
      // Only a line holding a long literal, or a line inside a multi-line literal, may be
      // wider.
      bool long_token = false;
      for (auto t : TokenTexts(line)) long_token = long_token || t.size() > 40;
      EXPECT_TRUE(long_token || line.find('\'') != std::string::npos) << line;
    }
  }
}

TEST(CanonicalSqlTest, NormalisesOnlyWhiteSpace) {
  EXPECT_EQ(CanonicalSQL("select\n\ta ,b\n from   logs  where x=- 1 ;"),
            "select a, b from logs where x = -1;");
  EXPECT_EQ(CanonicalSQL("SELECT A,B FROM LOGS"), "SELECT A, B FROM LOGS");
  // Line comments end their line; nothing else is broken.
  EXPECT_EQ(CanonicalSQL("select a, -- c\n\t\tb from logs"), "select a, -- c\nb from logs");
  // Text SQLite would reject is returned as it is.
  EXPECT_EQ(CanonicalSQL("select  'open"), "select  'open");
  EXPECT_EQ(PrettyPrint("select  'open"), "select  'open");
  // Unary signs, function calls and keywords used as functions.
  EXPECT_EQ(CanonicalSQL("select - 1, 2 - -1, count( * ), CAST (x AS int), cast(y as int), "
                         "t . * , f (x), NOT(1), x IN(1) from t"),
            "select -1, 2 - -1, count(*), CAST (x AS int), cast(y as int), t.*, f(x), NOT (1), "
            "x IN (1) from t");
  // Two tokens that would run together keep a space: "- -" is not a comment.
  EXPECT_EQ(CanonicalSQL("select - - 1, 1 - - 1, a/ *b"), "select - -1, 1 - -1, a / * b");
}

TEST(PrettyPrintTest, UnbalancedTextKeepsItsTokens) {
  for (std::string sql : {"select (1", "select 1)", "select case when 1", "select ((", ") (",
                          "select case (when) end end", "end case"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(TokenTexts(PrettyPrint(sql)), TokenTexts(sql));
    EXPECT_EQ(TokenTexts(CanonicalSQL(sql)), TokenTexts(sql));
  }
}

TEST(PrettyPrintTest, VeryDeepNestingComesBackUnchanged) {
  std::string deep = "select " + std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_EQ(PrettyPrint(deep), deep);
  EXPECT_EQ(CanonicalSQL(deep), deep);
  // At the limit it is still laid out.
  std::string limit = "select  " + std::string(200, '(') + "1" + std::string(200, ')');
  EXPECT_EQ(CanonicalSQL(limit), "select " + std::string(200, '(') + "1" + std::string(200, ')'));
  EXPECT_EQ(TokenTexts(PrettyPrint(limit)), TokenTexts(limit));
}

TEST(PrettyPrintTest, WidthAndTabWidthAreOptions) {
  const std::string sql = "select id, msg from logs where id = 1";
  EXPECT_EQ(PrettyPrint(sql, {.width = 200, .tab_width = 4}), sql);
  EXPECT_EQ(PrettyPrint(sql, {.width = 20, .tab_width = 4}),
            "select id, msg\nfrom logs\nwhere id = 1");
  EXPECT_EQ(PrettyPrint(sql, {.width = 10, .tab_width = 4}),
            "select\n\tid,\n\tmsg\nfrom logs\nwhere\n\tid = 1");
}

}  // namespace
}  // namespace qm::sqlfmt
