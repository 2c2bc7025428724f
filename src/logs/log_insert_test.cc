/*
 * Runs the row insert against a store on disk, in its different statement forms, and checks what a
 * caller relies on: lines kept byte for byte and in order, a search index that agrees with them, a
 * refused line left out alone, and a lost transaction reported as a failure. The fixture opens one
 * store per test, writes through its writer lease and reads back through a reader. Triggers
 * created by the tests make the store refuse a line or roll back.
 */
#include "logs/log_insert.h"

#include <gtest/gtest.h>

#include "logs/log_store.h"
#include "logs/test_env.h"

namespace qm::logs {
namespace {

using LogInsertTest = testing::LogServiceTest;
using Kind = InsertForm::Kind;

constexpr std::string_view kSrc = "abcdefghijklmnopqrstuvwx";

// Owns its texts, so rows can be compared after the reader they came from is gone.
struct Stored {
  std::string source;
  int64_t timestamp;
  std::string msg;
  bool operator==(const Stored&) const = default;
};

InsertForm Values(size_t n) { return {Kind::kValues, n}; }

class InsertFixture : public LogInsertTest {
 protected:
  void SetUp() override {
    LogInsertTest::SetUp();
    auto s = EnsureLogDB(data_dir_ + "/tok/logs.db");
    ASSERT_TRUE(s) << s.error().message;
    store_ = *s;
  }
  void TearDown() override {
    store_->Close();
    LogInsertTest::TearDown();
  }

  // Inserts `rows` in one transaction, committed when the insert succeeded.
  Result<InsertOutcome> InsertInTransaction(std::span<const LogRow> rows, const InsertForm& form) {
    auto w = store_->Writer();
    if (!w) return std::unexpected(w.error());
    auto tx = sql::Transaction::Begin(w->db(), "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    auto out = InsertLogRows(w->db(), rows, form);
    // After an error there may be no open transaction left to commit, so the error goes straight
    // to the caller.
    if (out) {
      if (auto st = (*tx)->Commit(); !st) return std::unexpected(st.error());
    }
    return out;
  }

  std::vector<Stored> All() {
    auto r = store_->Reader();
    auto rows = r->db().Query("SELECT source, timestamp, msg FROM logs ORDER BY id");
    std::vector<Stored> out;
    for (const auto& row : *rows) {
      out.push_back({row.Text("source"), row.Int("timestamp"),
                     std::get<std::string>(*row.Get("msg"))});
    }
    return out;
  }

  // FTS5's own check that logs_fts indexes exactly the rows of logs.
  void ExpectIndexMatchesRows() {
    auto w = store_->Writer();
    ASSERT_TRUE(w);
    auto st = w->db().Exec("INSERT INTO logs_fts(logs_fts) VALUES('integrity-check')");
    EXPECT_TRUE(st) << st.error().message;
  }

  int64_t Matches(const std::string& term) {
    auto r = store_->Reader();
    // -1 stands for a failed query, which no expected count equals.
    auto row = r->db().QueryRow("SELECT count(*) AS n FROM logs_fts WHERE logs_fts MATCH ?", {term});
    return row && *row ? (*row)->Int("n") : -1;
  }

  std::shared_ptr<LogStore> store_;
};

std::vector<Stored> Expected(std::span<const LogRow> rows) {
  std::vector<Stored> out;
  for (const auto& r : rows) out.push_back({std::string(r.source), r.timestamp, std::string(r.msg)});
  return out;
}

TEST_F(InsertFixture, EveryFormStoresTheLinesInOrderAndIndexesThem) {
  // Texts a statement must carry unchanged: quotes, backslashes, control characters, JSON,
  // non-ASCII and invalid UTF-8, an empty line; two timestamps and two sources, so the
  // statements span runs.
  std::vector<std::string> texts = {
      "GET /index.html 200 alpha",      "",
      "quote \" and 'single' alpha",    "back\\slash \\u0041 alpha",
      "tab\there\r\nnewline \x01 beta", R"({"level":"error","msg":"beta gamma"})",
      "ünïcödé ☃ beta",                 std::string("bad \xff\xfe utf8 gamma"),
      "last line gamma",
  };
  std::vector<LogRow> rows;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The source changes at row 7 and the timestamp at rows 4 and 8, so kJsonEach sees four runs:
    // rows 0-3, 4-6, 7 and 8.
    rows.push_back({i < 7 ? kSrc : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWX"),
                    1700000000 + static_cast<int64_t>(i / 4), texts[i]});
  }
  struct Case {
    const char* name;
    InsertForm form;
  };
  // With nine rows, Values(4) sends two full statements and hands the last row to the one-row
  // path, while Values(256) prepares a single nine-row statement for the call. kJsonEach ignores
  // the row count, hence 0.
  for (const Case& c : {Case{"one row", Values(1)}, Case{"4 rows, full statements and a tail", Values(4)},
                        Case{"more rows than given", Values(256)}, Case{"json_each", {Kind::kJsonEach, 0}}}) {
    SCOPED_TRACE(c.name);
    // The lease is a temporary that ends with this statement, before the insert asks for its own.
    ASSERT_TRUE(store_->Writer()->db().Exec("DELETE FROM logs"));
    auto out = InsertInTransaction(rows, c.form);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->inserted, static_cast<int64_t>(rows.size()));
    EXPECT_EQ(out->rejected, 0);
    EXPECT_EQ(All(), Expected(rows));
    // Counting from 0, alpha is in texts 2, 3 and 0, gamma in 5, 7 and 8; only text 5 has beta
    // directly before gamma.
    EXPECT_EQ(Matches("alpha"), 3);
    EXPECT_EQ(Matches("gamma"), 3);
    EXPECT_EQ(Matches("\"beta gamma\""), 1);
    ExpectIndexMatchesRows();
  }
}

TEST_F(InsertFixture, ManyRowStatementsKeepNulBytes) {
  // The length is passed because the literal alone would end at the NUL: 6 + 1 + 5 = 12 bytes.
  std::string with_nul("before\0after", 12);
  std::vector<LogRow> rows = {{kSrc, 1, with_nul}, {kSrc, 1, "x"}, {kSrc, 1, with_nul}};
  // Two rows a statement puts the first NUL text through the many-row path and the last through
  // the one-row path.
  auto out = InsertInTransaction(rows, Values(2));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(All(), Expected(rows));
}

TEST_F(InsertFixture, ARejectedRowIsLoggedAndTheRestOfItsStatementIsStored) {
  // A store-side rule refusing one line, as a constraint or a user's trigger would.
  ASSERT_TRUE(store_->Writer()->db().Exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON logs WHEN new.msg = 'bad line' "
      "BEGIN SELECT RAISE(ABORT, 'line refused'); END;"));
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) texts.push_back(i == 5 ? "bad line" : "good line " + std::to_string(i));
  std::vector<LogRow> rows;
  for (const auto& t : texts) rows.push_back({kSrc, 42, t});

  // Under Values(4) the statement with rows 4-7 fails and is retried row by row, storing three of
  // them: 4 + 3 + 2 = 9. Under kJsonEach all ten rows are one run, so all ten are retried.
  for (const InsertForm& form : {Values(1), Values(4), InsertForm{Kind::kJsonEach, 0}}) {
    SCOPED_TRACE(form.rows_per_statement);
    ASSERT_TRUE(store_->Writer()->db().Exec("DELETE FROM logs"));
    ::testing::internal::CaptureStderr();
    auto out = InsertInTransaction(rows, form);
    // Taken before the first ASSERT, which could otherwise leave the test with stderr still
    // captured.
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->inserted, 9);
    EXPECT_EQ(out->rejected, 1);
    std::vector<LogRow> good = rows;
    good.erase(good.begin() + 5);
    EXPECT_EQ(All(), Expected(good));
    EXPECT_NE(log.find("ERROR rejected log line 6 of the transaction (timestamp 42, 8 bytes): line refused"),
              std::string::npos)
        << log;
    // A second match would mean the line was reported twice, for instance once for the failed
    // statement and again for the retry.
    EXPECT_EQ(log.find("rejected log line", log.find("rejected log line") + 1), std::string::npos) << log;
    ExpectIndexMatchesRows();
  }
}

TEST_F(InsertFixture, AnErrorThatRollsTheTransactionBackFailsTheCall) {
  ASSERT_TRUE(store_->Writer()->db().Exec(
      "CREATE TRIGGER abort_all BEFORE INSERT ON logs WHEN new.msg = 'fatal' "
      "BEGIN SELECT RAISE(ROLLBACK, 'transaction undone'); END;"));
  std::vector<LogRow> rows = {{kSrc, 1, "a"}, {kSrc, 1, "b"}, {kSrc, 1, "fatal"}, {kSrc, 1, "c"}};
  for (const InsertForm& form : {Values(1), Values(3), InsertForm{Kind::kJsonEach, 0}}) {
    SCOPED_TRACE(form.rows_per_statement);
    auto w = store_->Writer();
    // Opened by hand rather than through InsertInTransaction, so the connection's state can be
    // looked at after the call.
    ASSERT_TRUE(w->db().Exec("BEGIN IMMEDIATE"));
    ::testing::internal::CaptureStderr();
    auto out = InsertLogRows(w->db(), rows, form);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message.find("transaction rolled back"), std::string::npos) << out.error().message;
    // Autocommit is back on only when no transaction is open; the next form's BEGIN IMMEDIATE
    // needs that too.
    EXPECT_TRUE(sqlite3_get_autocommit(w->db().raw()));
  }
  // With one row a statement, "a" and "b" had gone in before "fatal"; the rollback must take them
  // out as well.
  EXPECT_TRUE(All().empty());
}

TEST_F(InsertFixture, StatementsStayWithinSqlitesVariableLimit) {
  auto w = store_->Writer();
  // Room for two rows of three variables: a 256-row form must still work.
  sqlite3_limit(w->db().raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 7);
  std::vector<std::string> texts(9, "line");
  std::vector<LogRow> rows;
  for (const auto& t : texts) rows.push_back({kSrc, 1, t});
  ASSERT_TRUE(w->db().Exec("BEGIN"));
  // 7 / 3 caps the 256 asked for at two rows, so the nine go as four pairs and a single. One
  // nine-row statement would need 27 variables and fail to prepare. The limit belongs to the
  // connection, so the insert must use this same lease.
  auto out = InsertLogRows(w->db(), rows, Values(256));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->inserted, 9);
  ASSERT_TRUE(w->db().Exec("COMMIT"));
}

}  // namespace
}  // namespace qm::logs
