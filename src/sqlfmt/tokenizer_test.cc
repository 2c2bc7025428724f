/*
 * Checks the tokenizer from two sides. One test runs a table of SQL texts and compares the kinds
 * and texts of the tokens with a written-out list, so a wrong split, a wrong kind and a missing
 * token all fail. The other looks at what the first leaves out: the keyword mark, the white space
 * flags, case-insensitive matching and the plain list of token texts.
 */
#include "sqlfmt/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::sqlfmt {
namespace {

using ::testing::ElementsAre;
using K = TokenKind;

// One text and its full token sequence in order. White space is not listed, since it produces no
// token.
struct Case {
  std::string sql;
  std::vector<std::pair<K, std::string>> tokens;
};

TEST(TokenizerTest, SplitsWhereSqliteDoes) {
  // Many rows put tokens side by side without a space, so that only the tokenizer's own rules can
  // separate them. In the string and blob row, the x after the closing quote starts a blob and the
  // X after that blob starts an empty one. In "$h(i j)" the space breaks off the index, which
  // leaves the illegal "$h(i" and then j and ")" as tokens of their own.
  const std::vector<Case> cases = {
      {"select a.b, \"x\"\"y\", [q r], `t`",
       {{K::kWord, "select"},
        {K::kWord, "a"},
        {K::kPunct, "."},
        {K::kWord, "b"},
        {K::kPunct, ","},
        {K::kQuotedName, "\"x\"\"y\""},
        {K::kPunct, ","},
        {K::kQuotedName, "[q r]"},
        {K::kPunct, ","},
        {K::kQuotedName, "`t`"}}},
      {"'it''s\nthere'x'0aFF'X''",
       {{K::kString, "'it''s\nthere'"}, {K::kBlob, "x'0aFF'"}, {K::kBlob, "X''"}}},
      {"1 1.5e3 .5 0x1F 1e+5 2.",
       {{K::kNumber, "1"},
        {K::kNumber, "1.5e3"},
        {K::kNumber, ".5"},
        {K::kNumber, "0x1F"},
        {K::kNumber, "1e+5"},
        {K::kNumber, "2."}}},
      {"? ?12 :a @b $c::d(e) #g $h(i j)",
       {{K::kVariable, "?"},
        {K::kVariable, "?12"},
        {K::kVariable, ":a"},
        {K::kVariable, "@b"},
        {K::kVariable, "$c::d(e)"},
        {K::kVariable, "#g"},
        {K::kIllegal, "$h(i"},
        {K::kWord, "j"},
        {K::kPunct, ")"}}},
      {"a->>b->c||d<>e!=f==g<=h>=i<<j>>k%l&m|n~o/p*q",
       {{K::kWord, "a"}, {K::kOperator, "->>"}, {K::kWord, "b"}, {K::kOperator, "->"},
        {K::kWord, "c"}, {K::kOperator, "||"},  {K::kWord, "d"}, {K::kOperator, "<>"},
        {K::kWord, "e"}, {K::kOperator, "!="},  {K::kWord, "f"}, {K::kOperator, "=="},
        {K::kWord, "g"}, {K::kOperator, "<="},  {K::kWord, "h"}, {K::kOperator, ">="},
        {K::kWord, "i"}, {K::kOperator, "<<"},  {K::kWord, "j"}, {K::kOperator, ">>"},
        {K::kWord, "k"}, {K::kOperator, "%"},   {K::kWord, "l"}, {K::kOperator, "&"},
        {K::kWord, "m"}, {K::kOperator, "|"},   {K::kWord, "n"}, {K::kOperator, "~"},
        {K::kWord, "o"}, {K::kOperator, "/"},   {K::kWord, "p"}, {K::kOperator, "*"},
        {K::kWord, "q"}}},
      {"a--b\nc/*d*/e/*f",
       {{K::kWord, "a"},
        {K::kLineComment, "--b"},
        {K::kWord, "c"},
        {K::kBlockComment, "/*d*/"},
        {K::kWord, "e"},
        {K::kBlockComment, "/*f"}}},
      // "/*" as the very last bytes is a slash and a star to SQLite, not a comment.
      {"a/*", {{K::kWord, "a"}, {K::kOperator, "/"}, {K::kOperator, "*"}}},
      {"x--", {{K::kWord, "x"}, {K::kLineComment, "--"}}},
      {"_a$1 \xC3\xA9t\xC3\xA9", {{K::kWord, "_a$1"}, {K::kWord, "\xC3\xA9t\xC3\xA9"}}},
      {"'open", {{K::kIllegal, "'open"}}},
      {"1abc ! [x", {{K::kIllegal, "1abc"}, {K::kIllegal, "!"}, {K::kIllegal, "[x"}}},
      {"\xEF\xBB\xBFselect", {{K::kWord, "select"}}},
      // \v goes on a run of white space but cannot start one.
      {"a \v\vb\vc", {{K::kWord, "a"}, {K::kWord, "b"}, {K::kIllegal, "\v"}, {K::kWord, "c"}}},
  };
  for (const auto& c : cases) {
    // Adds the SQL text to a failure message, as all rows share the same EXPECT line.
    SCOPED_TRACE(c.sql);
    std::vector<std::pair<K, std::string>> got;
    // The views point into c.sql, which outlives the loop; copying them to strings gives the pair
    // type of the expected list.
    for (const Token& t : Tokenize(c.sql)) got.emplace_back(t.kind, std::string(t.text));
    EXPECT_EQ(got, c.tokens);
  }
}

TEST(TokenizerTest, RecordsKeywordsAndTheWhiteSpaceBefore) {
  auto t = Tokenize("SELECT count (x)\n\t FROM\tlogs");
  // Stops the test here on a wrong count, since the checks below index up to 6: SELECT, count,
  // "(", x, ")", FROM, logs.
  ASSERT_EQ(t.size(), 7u);
  EXPECT_TRUE(t[0].keyword);
  EXPECT_FALSE(t[1].keyword);  // count is a function name, not a keyword
  EXPECT_TRUE(t[5].keyword);
  EXPECT_FALSE(t[0].space_before);
  EXPECT_TRUE(t[2].space_before);
  EXPECT_FALSE(t[3].space_before);
  EXPECT_TRUE(t[5].newline_before);
  EXPECT_TRUE(t[5].space_before);
  EXPECT_FALSE(t[6].newline_before);
  EXPECT_TRUE(t[0].Is("select"));
  EXPECT_TRUE(t[0].Is("SeLeCt"));
  // Is matches words only, so punctuation never equals its own text.
  EXPECT_FALSE(t[2].Is("("));
  // The comment's text leaves out the line feed after it, and the space at the front yields no
  // entry.
  EXPECT_THAT(TokenTexts(" a  ,b -- c\n"), ElementsAre("a", ",", "b", "-- c"));
}

}  // namespace
}  // namespace qm::sqlfmt
