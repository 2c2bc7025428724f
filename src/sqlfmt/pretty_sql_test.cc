/*
 * Tests the formatter against SQLite itself: a formatted query must compile to the same program as
 * the text it came from. A fixture holds the formatter and a second in-memory database with the
 * same migrations, used to compile input and output for comparison. Corpus queries go through that
 * comparison, while a table of short statements pins the kind, error and text reported for
 * queries, other statements and failures. The remaining tests cover exact return of an update,
 * concurrent use and the one-off call.
 */
#include "sqlfmt/pretty_sql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/migrate.h"
#include "sqlfmt/layout.h"
#include "sqlfmt/test_corpus.h"
#include "sqlfmt/tokenizer.h"

namespace qm::sqlfmt {
namespace {

using ::testing::HasSubstr;
using testing::SelectCorpus;

class PrettySqlTest : public ::testing::Test {
 protected:
  // Needs its own connection for schema_, since the formatter keeps its database private. A failed
  // ASSERT here makes gtest skip the test body, so the tests can dereference formatter_ unchecked.
  void SetUp() override {
    auto f = Formatter::Create();
    ASSERT_TRUE(f.has_value()) << f.error().message;
    formatter_ = std::move(*f);
    schema_ = std::move(sql::Db::Open(":memory:").value());
    ASSERT_TRUE(migrate::Apply(*schema_, migrate::EmbeddedSet().value()).has_value());
  }

  // The statement's compiled program, one opcode a line: equal programs mean SQLite read
  // both texts as the same statement.
  std::string Program(const std::string& sql) {
    // EXPLAIN returns the program as rows instead of running the statement. A failure is folded
    // into the returned string, so callers must rule out the "error" prefix before equal strings
    // prove equal programs.
    auto rows = schema_->Query("EXPLAIN " + sql);
    if (!rows) return "error: " + rows.error().message;
    std::string out;
    for (const auto& r : *rows) {
      for (const char* c : {"opcode", "p1", "p2", "p3", "p4", "p5"}) out += r.Text(c) + " ";
      out += "\n";
    }
    return out;
  }

  std::unique_ptr<Formatter> formatter_;
  std::unique_ptr<sql::Db> schema_;
};

TEST_F(PrettySqlTest, SelectsComeBackFormattedAndMeanTheSame) {
  for (const std::string& sql : SelectCorpus()) {
    SCOPED_TRACE(sql);
    Formatted f = formatter_->Format(sql);
    ASSERT_EQ(f.kind, StatementKind::kSelect) << f.error;
    // Equality with PrettyPrint shows that Format did not fall back to the canonical form or the
    // input.
    EXPECT_EQ(f.text, PrettyPrint(sql));
    EXPECT_TRUE(f.error.empty());
    const std::string program = Program(sql);
    // Without this, two texts failing with the same message would pass as equal.
    ASSERT_THAT(program, ::testing::Not(::testing::StartsWith("error")));
    EXPECT_EQ(Program(f.text), program);
    EXPECT_EQ(Program(CanonicalSQL(sql)), program);
  }
}

// The tokenizer must split exactly where SQLite does: white space added at every one of
// its token boundaries leaves the compiled statement unchanged.
TEST_F(PrettySqlTest, TokenBoundariesAreSqlites) {
  for (const std::string& sql : SelectCorpus()) {
    SCOPED_TRACE(sql);
    std::string spaced;
    for (const Token& t : Tokenize(sql)) {
      // A "--" comment runs to the end of its line, so it needs a line feed; a blank or tab would
      // let it swallow the next token.
      spaced += std::string(t.text) + (t.kind == TokenKind::kLineComment ? "\n" : " \t ");
    }
    EXPECT_EQ(Program(spaced), Program(sql));
  }
}

TEST_F(PrettySqlTest, TellsSelectsFromOtherStatementsAndFailures) {
  struct Case {
    std::string sql;
    StatementKind kind;
    std::string error;  // a part of it, for kUnparsable
  };
  // The two double statements take different paths: after "select 1" the tail left by SQLite shows
  // the second one, while "select * from nope" stops at the unknown table, so the token tree has
  // to find it. The NUL case passes its length, 11, because a plain literal would end at "select
  // 1" and count as a query.
  const std::vector<Case> cases = {
      {"select 1;", StatementKind::kSelect, ""},
      {"VALUES (1), (2)", StatementKind::kSelect, ""},
      {"with x as (select 1) select * from x", StatementKind::kSelect, ""},
      // Names the log store lacks do not stop a statement from parsing.
      {"select name, token from log_sources where id = 1", StatementKind::kSelect, ""},
      {"select nope(1) from alerts a join b using (c)", StatementKind::kSelect, ""},
      {"update logs set msg = 'x' where id = 1", StatementKind::kOther, ""},
      {"update alerts set sent = 1", StatementKind::kOther, ""},
      {"delete from logs", StatementKind::kOther, ""},
      {"with x as (select 1) delete from logs where id in x", StatementKind::kOther, ""},
      {"insert into logs (msg) select 'a'", StatementKind::kOther, ""},
      {"create table t (a int)", StatementKind::kOther, ""},
      {"explain select 1", StatementKind::kOther, ""},
      {"explain query plan select * from logs", StatementKind::kOther, ""},
      {"PRAGMA table_info(logs)", StatementKind::kOther, ""},
      {"PRAGMA soft_heap_limit = 1", StatementKind::kOther, ""},
      {"ATTACH '/tmp/x.db' AS x", StatementKind::kOther, ""},
      {"VACUUM INTO '/tmp/x.db'", StatementKind::kOther, ""},
      {"begin", StatementKind::kOther, ""},
      {"selec 1", StatementKind::kUnparsable, "syntax error"},
      {"select * from", StatementKind::kUnparsable, "incomplete input"},
      {"select 'open", StatementKind::kUnparsable, "unrecognized token"},
      {"select (1", StatementKind::kUnparsable, "incomplete input"},
      {"select * from nope where (((", StatementKind::kUnparsable, "incomplete input"},
      {"", StatementKind::kUnparsable, "empty statement"},
      {"  -- only a comment\n", StatementKind::kUnparsable, "empty statement"},
      {"select 1; select 2", StatementKind::kUnparsable, "only one statement is allowed"},
      {"select * from nope; select 2", StatementKind::kUnparsable, "only one statement is allowed"},
      {std::string("select 1\0 x", 11), StatementKind::kUnparsable, "NUL byte"},
      {"select '" + std::string(kMaxFormatBytes, 'x') + "'", StatementKind::kUnparsable,
       "too long"},
  };
  // A negative argument only reads the limit. It is read before the loop because one case sets it
  // to 1.
  const long heap_limit = static_cast<long>(sqlite3_soft_heap_limit64(-1));
  for (const auto& c : cases) {
    // Cut to 80 characters because the oversized case is more than 256 KiB long.
    SCOPED_TRACE(c.sql.substr(0, 80));
    Formatted f = formatter_->Format(c.sql);
    EXPECT_EQ(f.kind, c.kind) << f.error;
    if (c.kind == StatementKind::kUnparsable) {
      EXPECT_THAT(f.error, HasSubstr(c.error));
    } else {
      EXPECT_TRUE(f.error.empty()) << f.error;
    }
    if (c.kind != StatementKind::kSelect) {
      EXPECT_EQ(f.text, c.sql);  // unchanged
    }
  }
  // Preparing the PRAGMA did not apply it to the process.
  EXPECT_EQ(static_cast<long>(sqlite3_soft_heap_limit64(-1)), heap_limit);
}

TEST_F(PrettySqlTest, AnUpdateComesBackExactlyAsTyped) {
  const std::string sql = "UPDATE  logs\nset msg='x'   -- fix\nwhere id=1;";
  Formatted f = formatter_->Format(sql);
  EXPECT_EQ(f.kind, StatementKind::kOther);
  EXPECT_EQ(f.text, sql);
}

TEST_F(PrettySqlTest, OneFormatterServesManyThreads) {
  // Index 2 needs a corpus of at least three queries. The expected text is computed before any
  // thread starts.
  const std::string sql = SelectCorpus()[2];
  const std::string want = formatter_->Format(sql).text;
  std::vector<std::thread> threads;
  // One int per thread, so no two threads write the same element; the counts are read only after
  // the joins.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ok[t] += formatter_->Format(sql).text == want ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 50));
}

TEST(PrettySqlFunctionTest, OneOffCallFormats) {
  auto f = PrettySQL("select timestamp, * from logs order by timestamp desc limit 50;");
  // A failure to build the formatter shows up here, apart from Formatted::error, which concerns
  // the SQL text.
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(f->kind, StatementKind::kSelect);
  EXPECT_EQ(f->text, "select timestamp, *\nfrom logs\norder by timestamp desc\nlimit 50;");
}

}  // namespace
}  // namespace qm::sqlfmt
