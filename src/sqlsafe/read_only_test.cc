/*
 * Checks that SQL run through a read-only connection can read a log store but cannot change it,
 * using a real database file in the temporary directory. The fixture gives each of its tests a
 * writer connection and a read-only one on the same file: statements go through the read-only
 * side, and the writer seeds rows and afterwards shows whether something changed. Tables of
 * statements are run through RunReadOnly and CheckReadOnlyStatement, and the refused ones through
 * StreamReadOnly too, so the entry points must agree. Later tests cover limits, cancelling,
 * callback errors and connections that are not read-only. Many expected numbers depend on the four
 * seeded rows, so a change to the seed means recalculating them.
 */
#include "sqlsafe/read_only.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/migrate.h"

namespace qm::sqlsafe {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
// string, not an error.
std::string FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A log store built with the real migrations in WAL mode, a writer connection that stays
// open (as the queue worker's does) and a read-only connection beside it.
class ReadOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run at the same time out
    // of each other's files.
    dir_ = fs::temp_directory_path() /
           ("qm_sqlsafe_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an aborted run could have this very name; an
    // old store in it would spoil the row counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
    // The writer has to come first: it creates the file, and OpenReadOnly fails on a file that
    // does not exist.
    writer_ = std::move(sql::Db::Open(path_).value());
    ASSERT_TRUE(writer_->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL").has_value());
    auto set = migrate::EmbeddedSet();
    ASSERT_TRUE(set.has_value()) << set.error().message;
    ASSERT_TRUE(migrate::Apply(*writer_, *set).has_value());
    // The rows get ids 1 to 4 in this order. The word "error" occurs in rows 1, 3 and 4, only row
    // 3 is valid JSON, and the timestamps rise with the ids; the search, JSON and ordering cases
    // below count on all of this.
    for (auto& [msg, ts] : std::vector<std::pair<std::string, int64_t>>{
             {"connection error on db1", 100},
             {"all good", 200},
             {R"({"level":"error","tags":["a","b"],"n":3})", 300},
             {"second error: disk full", 400},
         }) {
      ASSERT_TRUE(
          writer_->Run("INSERT INTO logs (msg, timestamp, source) VALUES (?, ?, 'tok')", {msg, ts})
              .has_value());
    }
    auto ro = OpenReadOnly(path_);
    ASSERT_TRUE(ro.has_value()) << ro.error().message;
    ro_ = std::move(*ro);
  }
  void TearDown() override {
    // Both connections are closed before the directory goes, so that no open database loses its
    // files. The reader goes first, which leaves the last close, when SQLite tidies up the WAL, to
    // a connection that may write.
    ro_.reset();
    writer_.reset();
    fs::remove_all(dir_);
  }

  // Everything a refused statement could have touched.
  std::string Snapshot() {
    // Asked through the writer because in WAL mode a committed change may still be in the log and
    // not in the main file, so the file's bytes alone could miss it. The ifnull matters: automatic
    // indexes have a NULL sql, which would make the whole joined text NULL, and group_concat would
    // drop that entry.
    auto rows = writer_->Query(
        "SELECT (SELECT count(*) FROM logs) || '|' || (SELECT group_concat(msg, ',') FROM logs)"
        " || '|' || (SELECT group_concat(type || name || ifnull(sql, ''), ';') FROM sqlite_master)"
        " || '|' || (SELECT user_version FROM pragma_user_version)"
        " || '|' || (SELECT journal_mode FROM pragma_journal_mode) AS s");
    EXPECT_TRUE(rows.has_value());
    return rows->at(0).Text("s") + "|" + FileBytes(path_);
  }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<sql::Db> writer_;
  std::unique_ptr<sql::Db> ro_;
};

TEST_F(ReadOnlyTest, StatementsThatWouldChangeADatabaseAreRefusedAndChangeNothing) {
  // Neither file exists at the start. They are the targets of ATTACH and VACUUM INTO, and the test
  // ends by checking that they were not created.
  const std::string other = (dir_ / "other.db").string();
  const std::string copy = (dir_ / "copy.db").string();
  const long soft_limit = static_cast<long>(sqlite3_soft_heap_limit64(-1));
  struct Case {
    std::string sql;
    std::string reason;  // after "statement refused: "; or SQLite's text after "sqlite: "
  };
  const std::string kChange = "the statement would change the database";
  const std::string kTx = "transactions and savepoints are not allowed";
  const std::vector<Case> cases = {
      {"INSERT INTO logs (msg, timestamp) VALUES ('x', 1)", kChange},
      {"UPDATE logs SET msg = 'x'", kChange},
      {"DELETE FROM logs", kChange},
      {"REPLACE INTO logs (id, msg) VALUES (1, 'x')", kChange},
      {"WITH x AS (SELECT 1) INSERT INTO logs (msg) SELECT 'y' FROM x", kChange},
      {"INSERT INTO logs_fts (logs_fts) VALUES ('optimize')", kChange},
      {"CREATE TABLE t (a)", kChange},
      {"CREATE TEMP TABLE t (a)", kChange},
      {"CREATE INDEX i ON logs (msg)", kChange},
      {"CREATE VIEW v AS SELECT 1", kChange},
      {"DROP TABLE logs", kChange},
      {"DROP TRIGGER logs_ai", kChange},
      {"ALTER TABLE logs ADD COLUMN x TEXT", kChange},
      {"ANALYZE", kChange},
      {"REINDEX", kChange},
      {"EXPLAIN DELETE FROM logs", kChange},
      {"VACUUM", kChange},
      {"VACUUM INTO '" + copy + "'", kChange},
      {"ATTACH DATABASE '" + other + "' AS other", "ATTACH and DETACH are not allowed"},
      {"DETACH DATABASE other", "ATTACH and DETACH are not allowed"},
      {"PRAGMA writable_schema=ON", "PRAGMA writable_schema is not allowed"},
      {"UPDATE sqlite_master SET sql = 'x'", "sqlite: table sqlite_master may not be modified"},
      {"PRAGMA journal_mode=DELETE", "PRAGMA journal_mode is not allowed"},
      {"PRAGMA user_version=5", "setting PRAGMA user_version is not allowed"},
      {"PRAGMA main.user_version = 5", "setting PRAGMA user_version is not allowed"},
      {"SELECT * FROM pragma_user_version(5)",
       "sqlite: too many arguments on pragma_user_version() - max 0"},
      {"PRAGMA wal_checkpoint(TRUNCATE)", "PRAGMA wal_checkpoint is not allowed"},
      {"PRAGMA wal_checkpoint", "PRAGMA wal_checkpoint is not allowed"},
      {"PRAGMA optimize", "PRAGMA optimize is not allowed"},
      {"PRAGMA incremental_vacuum", "PRAGMA incremental_vacuum is not allowed"},
      {"PRAGMA query_only=0", "PRAGMA query_only is not allowed"},
      {"PRAGMA soft_heap_limit=1", "PRAGMA soft_heap_limit is not allowed"},
      {"BEGIN", kTx},
      {"BEGIN IMMEDIATE", kTx},
      {"COMMIT", kTx},
      {"SAVEPOINT s", kTx},
      {"RELEASE s", kTx},
      {"select load_extension('x')", "the function load_extension() is not allowed"},
      {"SELECT LOAD_EXTENSION('/tmp/x.so', 'init')",
       "the function load_extension() is not allowed"},
      {"select fts3_tokenizer('simple')", "the function fts3_tokenizer() is not allowed"},
      {"select 1; delete from logs", "only one statement is allowed"},
      {"select 1; select 2", "only one statement is allowed"},
      {"select 1 -- fine\n; /* still fine */ ; x", "only one statement is allowed"},
      {std::string("select 1;\0delete from logs", 26), "only one statement is allowed"},
  };
  const std::string before = Snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The prefix "sqlite: " is 8 characters long; what follows it is compared without "statement
    // refused: ", since SQLite's own errors are passed on unchanged.
    const std::string want =
        c.reason.starts_with("sqlite: ") ? c.reason.substr(8) : "statement refused: " + c.reason;
    auto r = RunReadOnly(*ro_, c.sql);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, want);
    // This call only prepares and never steps, so getting the same message here shows that the
    // statement is stopped before it starts to run.
    auto check = CheckReadOnlyStatement(*ro_, c.sql);
    ASSERT_FALSE(check.has_value());
    EXPECT_EQ(check.error().message, want);
    int rows = 0;
    // The empty on_columns is skipped by StreamReadOnly. The row counter must stay at 0, because a
    // refusal after some rows had been handed over would come too late for a streaming client.
    auto streamed = StreamReadOnly(*ro_, c.sql, {.on_columns = {}, .on_row = [&](auto&) {
                                                   ++rows;
                                                   return Ok();
                                                 }});
    EXPECT_FALSE(streamed.has_value());
    EXPECT_EQ(rows, 0);
  }
  // Compared once after the loop, so a difference does not say which statement caused it; to find
  // out, take the snapshot inside the loop.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(static_cast<long>(sqlite3_soft_heap_limit64(-1)), soft_limit);
  // The connection still reads after all of that.
  auto r = RunReadOnly(*ro_, "select count(*) as n from logs");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->RowAt(0).Int("n"), 4);
}

// Exec makes no RunScope, so this tests what OpenReadOnly itself leaves on the connection: the
// read-only open, query_only, no ATTACH slots, and the guard with a null context, which still
// denies but records no reason. Only failure is checked, not the message.
TEST_F(ReadOnlyTest, TheConnectionItselfRefusesWritesOutsideRunReadOnly) {
  EXPECT_FALSE(ro_->Exec("DELETE FROM logs").has_value());
  // The authorizer is not asked about VACUUM, and Exec does not go through PrepareChecked, so here
  // the attach limit of 0 has to stop the copy.
  EXPECT_FALSE(ro_->Exec("VACUUM INTO '" + (dir_ / "c.db").string() + "'").has_value());
  EXPECT_FALSE(ro_->Exec("PRAGMA user_version=7").has_value());
  EXPECT_FALSE(ro_->Exec("ATTACH ':memory:' AS m").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "c.db"));
  EXPECT_EQ(writer_->QueryRow("SELECT count(*) AS n FROM logs").value()->Int("n"), 4);
  EXPECT_EQ(writer_->QueryRow("PRAGMA user_version").value()->Int("user_version"), 0);
}

TEST_F(ReadOnlyTest, ReadsOfEveryKindRun) {
  struct Case {
    std::string sql;
    std::vector<std::string> columns;
    // Left empty when there is no row, or when the row is not compared, as for EXPLAIN QUERY PLAN,
    // whose wording depends on the SQLite version. A NULL is expected as an empty text.
    std::vector<std::string> first_row;  // values as text
    size_t rows;
  };
  // Some expected values worked out: "error" matches rows 1, 3 and 4, and the bound of 350 drops
  // row 4 (timestamp 400), leaving 2. In the bm25 case row 4 comes first because it also holds
  // "disk full"; better matches have lower, negative scores, hence scored = 1. The JSON object of
  // row 3 has the keys level, n and tags, so 3 rows. The recursive sum is 1+2+3+4+5 = 15. Row 1 is
  // the oldest of four rows with one source, so it is numbered 4 in descending time.
  const std::vector<Case> cases = {
      {"select timestamp, * from logs order by timestamp desc limit 50;",
       {"timestamp", "id", "msg", "timestamp", "source"},
       {"400", "4", "second error: disk full", "400", "tok"},
       4},
      // The full-text search as the search page runs it, with highlight and rank.
      {"select rowid as id, timestamp, highlight(logs_fts, 0, '<mark>', '</mark>') as msg\n"
       "\tfrom logs_fts\n\twhere msg MATCH 'error'\n\tand timestamp >= 0 and timestamp <= 350"
       "\n\torder by rank\n\tlimit 100;",
       {"id", "timestamp", "msg"},
       {"1", "100", "connection <mark>error</mark> on db1"},
       2},
      {"select rowid, round(bm25(logs_fts), 3) < 0 as scored from logs_fts "
       "where logs_fts match 'error OR \"disk full\"' order by bm25(logs_fts)",
       {"rowid", "scored"},
       {"4", "1"},
       3},
      {"select j.key, j.value from logs, json_each(logs.msg) as j where json_valid(logs.msg) "
       "and json_extract(logs.msg, '$.level') = 'error' order by j.key",
       {"key", "value"},
       {"level", "error"},
       3},
      {"select key, value from logs, json_each(msg, '$.tags') where json_valid(msg)",
       {"key", "value"},
       {"0", "a"},
       2},
      {"select name from sqlite_master where type = 'table' and name = 'logs_fts'",
       {"name"},
       {"logs_fts"},
       1},
      {"select count(*) > 0 as n from logs_fts_data", {"n"}, {"1"}, 1},
      {"PRAGMA table_info(logs)",
       {"cid", "name", "type", "notnull", "dflt_value", "pk"},
       {"0", "id", "INTEGER", "0", "", "1"},
       4},
      {"select name from pragma_table_info('logs') order by cid desc", {"name"}, {"source"}, 4},
      {"PRAGMA index_list(logs)",
       {"seq", "name", "unique", "origin", "partial"},
       {"0", "idx_timestamp", "0", "c", "0"},
       2},
      {"PRAGMA user_version", {"user_version"}, {"0"}, 1},
      {"select data_version > 0 as ok from pragma_data_version", {"ok"}, {"1"}, 1},
      {"with recursive n(i) as (select 1 union all select i + 1 from n where i < 5) "
       "select sum(i) as s from n",
       {"s"},
       {"15"},
       1},
      {"select id, row_number() over (partition by source order by timestamp desc) as rn "
       "from logs order by id limit 1",
       {"id", "rn"},
       {"1", "4"},
       1},
      {"EXPLAIN QUERY PLAN select * from logs where timestamp > 5",
       {"id", "parent", "notused", "detail"},
       {},
       1},
      {"  -- a comment first\nselect 1 as one; -- and one after\n", {"one"}, {"1"}, 1},
      {"; ;select 2 as two", {"two"}, {"2"}, 1},
      {"select null as n, 1.5 as r, x'00ff' as b",
       {"n", "r", "b"},
       {"", "1.5", std::string("\0\xff", 2)},
       1},
      {"select * from logs where 0", {"id", "msg", "timestamp", "source"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = RunReadOnly(*ro_, c.sql);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->columns, c.columns);
    EXPECT_EQ(r->rows.size(), c.rows);
    EXPECT_FALSE(r->truncated);
    if (!c.first_row.empty()) {
      ASSERT_FALSE(r->rows.empty());
      std::vector<std::string> got;
      // Values are turned into text so that integers, reals, blobs and NULL can be compared with
      // one list of strings.
      for (const auto& v : r->rows[0]) got.push_back(sql::ValueToText(v));
      EXPECT_EQ(got, c.first_row);
    }
    // Vetting must accept whatever can be run, or a valid statement could not be stored.
    EXPECT_TRUE(CheckReadOnlyStatement(*ro_, c.sql).has_value());
  }
}

TEST_F(ReadOnlyTest, TextWithoutSqlGivesNoRowsAndNoError) {
  // SQLite prepares each of these to no statement. PrepareChecked steps over the lone semicolons,
  // or skips its loop for the empty text, and returns an empty Stmt; StreamReadOnly then returns
  // before it touches the sink.
  for (std::string text : {"", "   \n\t", "-- only a comment", "/* a block */", "/* unterminated",
                           ";", " ; ; -- x\n;"}) {
    SCOPED_TRACE(text);
    auto r = RunReadOnly(*ro_, text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r->columns.empty());
    EXPECT_TRUE(r->rows.empty());
    bool called = false;
    auto s = StreamReadOnly(*ro_, text,
                            {.on_columns =
                                 [&](auto&) {
                                   called = true;
                                   return Ok();
                                 },
                             .on_row =
                                 [&](auto&) {
                                   called = true;
                                   return Ok();
                                 }});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->rows, 0);
    EXPECT_FALSE(called);
    EXPECT_TRUE(CheckReadOnlyStatement(*ro_, text).has_value());
  }
}

TEST_F(ReadOnlyTest, FailingStatementsGiveSqliteText) {
  // Found while preparing. Neither a refusal nor an interruption was recorded, so Failure falls
  // through to SQLite's message, without a prefix.
  auto r = RunReadOnly(*ro_, "select * from nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no such table: nope");
  // FTS5 parses the search expression only when the query runs, so this error comes from the first
  // step and not from the prepare. CheckReadOnlyStatement, which does not step, cannot find such a
  // mistake.
  r = RunReadOnly(*ro_, "select * from logs_fts where logs_fts match 'AND'");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("fts5: syntax error"));
  r = RunReadOnly(*ro_, "selec 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("syntax error"));
  // A failure does not leave the connection unusable.
  EXPECT_TRUE(RunReadOnly(*ro_, "select 1").has_value());
}

TEST_F(ReadOnlyTest, ReadsRunBesideTheWriter) {
  // A commit after the reader opened is visible to the next statement.
  ASSERT_TRUE(
      writer_->Run("INSERT INTO logs (msg, timestamp) VALUES ('late error', 500)").has_value());
  auto r = RunReadOnly(*ro_, "select count(*) as n from logs_fts where logs_fts match 'error'");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Three seeded rows match, and the late one makes 4; it was inserted into logs, so the count
  // also shows that the search index followed.
  EXPECT_EQ(r->RowAt(0).Int("n"), 4);

  // An open write transaction neither blocks the reader nor shows it uncommitted rows.
  auto tx = sql::Transaction::Begin(*writer_, "BEGIN IMMEDIATE");
  ASSERT_TRUE(tx.has_value()) << tx.error().message;
  ASSERT_TRUE(
      writer_->Run("INSERT INTO logs (msg, timestamp) VALUES ('pending', 600)").has_value());
  r = RunReadOnly(*ro_, "select count(*) as n from logs");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Four seeded rows and the late one; the pending row is still uncommitted on the writer.
  EXPECT_EQ(r->RowAt(0).Int("n"), 5);
  ASSERT_TRUE((*tx)->Commit().has_value());
  // A read left open by the run before would hold this connection to its old snapshot and give 5
  // again. Getting 6 shows that each run ends its read.
  EXPECT_EQ(RunReadOnly(*ro_, "select count(*) as n from logs")->RowAt(0).Int("n"), 6);
}

TEST_F(ReadOnlyTest, LimitsStopTheRun) {
  // The limit is tested after a further row has been fetched: the third step returns a row while 2
  // are already counted, so the result is marked truncated.
  auto r = RunReadOnly(*ro_, "select id from logs order by id", {.max_rows = 2});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows.size(), 2u);
  EXPECT_TRUE(r->truncated);
  // With exactly as many rows as the limit, the fifth step returns SQLITE_DONE, which is tested
  // before the limit, so nothing is reported as cut off.
  r = RunReadOnly(*ro_, "select id from logs", {.max_rows = 4});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows.size(), 4u);
  EXPECT_FALSE(r->truncated);

  // A deadline that has already passed stops a long statement at its first check.
  const std::string endless =
      "with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) from n";
  // Counting an endless sequence never yields a row, so the check between rows is not reached;
  // only the progress handler can end this run.
  r = RunReadOnly(*ro_, endless, {.deadline = std::chrono::steady_clock::now()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "statement interrupted: time limit reached");
  // The handler is gone afterwards: a statement without a deadline completes.
  r = RunReadOnly(*ro_,
                  "with recursive n(i) as (select 1 union all select i + 1 from n "
                  "where i < 100000) select count(*) as c from n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // So many recursions take far more than kProgressSteps virtual-machine steps, so a handler left
  // behind would have been called during this run.
  EXPECT_EQ(r->RowAt(0).Int("c"), 100000);
}

TEST_F(ReadOnlyTest, LongValuesAreCutAndAResultStopsAtItsByteBound) {
  // A hundred megabytes from one short statement: each value is cut to the bound.
  auto r = RunReadOnly(*ro_, "select printf('%.100000000c', '<') as big, 'ü' || printf('%.9c', 'x') as small",
                       {.max_cell_bytes = 8});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The bound applies to the kept part only: 8 bytes stay and the mark, 6 bytes in UTF-8, is
  // added, so the stored value has 14.
  EXPECT_EQ(std::get<std::string>(r->rows[0][0]), "<<<<<<<<…cut");
  // The bound counts bytes, not characters: "ü" takes 2, so the 11-byte value keeps "ü" and six x.
  EXPECT_EQ(std::get<std::string>(r->rows[0][1]), "üxxxxxx…cut");  // never half a character
  r = RunReadOnly(*ro_, "select x'00ff00ff00ff00ff00ff' as b", {.max_cell_bytes = 4});
  ASSERT_TRUE(r.has_value());
  // Blobs are cut in the same way, here to 4 of 10 bytes. The explicit length is needed because
  // the expected text starts with a NUL.
  EXPECT_EQ(std::get<std::string>(r->rows[0][0]), std::string("\x00\xff\x00\xff", 4) + "…cut");

  // Rows stop once their values pass the byte bound; the result says more rows exist.
  r = RunReadOnly(*ro_,
                  "with recursive n(i) as (select 1 union all select i + 1 from n where i < 100) "
                  "select printf('%.1000c', 'r') from n",
                  {.max_cell_bytes = 0, .max_result_bytes = 10'000});
  ASSERT_TRUE(r.has_value());
  // Each row holds 1000 bytes, so the tenth brings the sum to 10000 and ends the read with that
  // row kept. One extra step then finds row 11, which sets truncated.
  EXPECT_EQ(r->rows.size(), 10u);
  EXPECT_TRUE(r->truncated);
  // Reaching the bound exactly is enough to stop, but truncated depends on the extra step, which
  // returns SQLITE_DONE here.
  r = RunReadOnly(*ro_, "select printf('%.1000c', 'r')", {.max_result_bytes = 1000});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows.size(), 1u);
  EXPECT_FALSE(r->truncated);  // the bound was reached by the last row
}

TEST_F(ReadOnlyTest, CancellingOrADeadlineStopsAStatementThatYieldsRowsOrNot) {
  const std::string endless =
      "with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) from n";
  int asked = 0;
  Limits cancel;
  // Answers false the first time and true the second, so the run has to come back and ask again.
  // The first question comes at the first progress call, the next at least 50 ms later.
  cancel.cancelled = [&] { return ++asked >= 2; };
  auto r = RunReadOnly(*ro_, endless, cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "statement interrupted: cancelled");
  // No third question: a true answer makes the handler interrupt the statement at once.
  EXPECT_EQ(asked, 2);

  // A statement that yields rows endlessly to a slow consumer ends at the deadline too,
  // even when SQLite itself does little between rows.
  const std::string rows =
      "with recursive n(i) as (select 1 union all select i + 1 from n) select i from n";
  int64_t seen = 0;
  RowSink sink;
  sink.on_row = [&](const std::vector<sql::Value>&) {
    ++seen;
    // One row takes few virtual-machine steps, so with about 20 rows in 100 ms the progress
    // handler is hardly reached; the Expired check before each on_row has to stop this run.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Ok();
  };
  // The deadline is fixed when the Limits are built, so waiting for the lock and preparing count
  // towards the 100 ms.
  auto s = StreamReadOnly(*ro_, rows, sink, Limits::WithTimeout(std::chrono::milliseconds(100)));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "statement interrupted: time limit reached");
  EXPECT_GT(seen, 0);
  // Each row sleeps at least 5 ms, so some 20 rows use up the time; the wide bound only tells a
  // stopped run from an endless one.
  EXPECT_LT(seen, 1000);
}

TEST_F(ReadOnlyTest, StreamingHandsOverColumnsThenRowsAndStopsOnACallbackError) {
  std::vector<std::string> cols;
  std::vector<int64_t> ids;
  auto s = StreamReadOnly(*ro_, "select id, msg from logs order by id",
                          {.on_columns =
                               [&](const auto& c) {
                                 cols = c;
                                 return Ok();
                               },
                           .on_row =
                               [&](const std::vector<sql::Value>& v) {
                                 ids.push_back(std::get<int64_t>(v[0]));
                                 // The Status(...) is needed because both returns of a lambda must
                                 // have the same type, and Fail alone gives a different one from
                                 // Ok(). The id is stored before the error, so the list ends with
                                 // 3, and row 4 is not handed over.
                                 if (ids.size() == 3) return Status(Fail("disk full"));
                                 return Ok();
                               }});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "disk full");
  EXPECT_THAT(cols, ElementsAre("id", "msg"));
  EXPECT_THAT(ids, ElementsAre(1, 2, 3));

  // Columns arrive even when there are no rows.
  cols.clear();
  // The names come from the prepared statement and are passed on before the first step, so no row
  // is needed. Without the clear above, the names of the first query would satisfy the check
  // below.
  s = StreamReadOnly(*ro_, "select id, msg from logs where 0",
                     {.on_columns =
                          [&](const auto& c) {
                            cols = c;
                            return Ok();
                          },
                      .on_row = {}});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->rows, 0);
  EXPECT_THAT(cols, ElementsAre("id", "msg"));
}

// CheckConnection must come before the RunScope: the scope's destructor leaves the guard
// installed, and the writer's INSERT below would then be denied.
TEST_F(ReadOnlyTest, AReadWriteConnectionIsNotUsed) {
  auto r = RunReadOnly(*writer_, "select 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "statement refused: the connection is not read-only");
  // And it is left as it was: the writer still writes.
  EXPECT_TRUE(writer_->Run("INSERT INTO logs (msg) VALUES ('x')").has_value());
}

// Needs no store, so it does not use the fixture. Opening with SQLITE_OPEN_READONLY alone does not
// create a file, so a mistyped path gives an error and not an empty database.
TEST(OpenReadOnlyTest, AMissingFileIsAnErrorAndIsNotCreated) {
  auto path = fs::temp_directory_path() / ("qm_sqlsafe_missing_" + std::to_string(::getpid()));
  auto db = OpenReadOnly(path.string());
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().message, StartsWith("open "));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace qm::sqlsafe
