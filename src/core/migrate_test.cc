/*
 * Runs the migration code against in-memory databases and, for the kill case, a file that a forked
 * child works on first. The embedded set is checked for the schema it yields, and small
 * hand-written sets for what the version row holds after a failure or an abrupt end. Helpers open
 * a database and list its schema objects, so a test can compare snapshots from before and after a
 * run.
 */
#include "core/migrate.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

namespace qm::migrate {
namespace {

// Entries look like "table:logs". sqlite_master also lists objects that SQLite creates by itself,
// so the tests look for single members or compare two snapshots instead of spelling out the full
// set.
std::set<std::string> SchemaObjects(sql::Db& db) {
  std::set<std::string> out;
  auto rows = db.Query("SELECT type || ':' || name AS o FROM sqlite_master");
  EXPECT_TRUE(rows.has_value());
  for (auto& r : *rows) out.insert(r.Text("o"));
  return out;
}

std::unique_ptr<sql::Db> Memory() { return std::move(sql::Db::Open(":memory:").value()); }

TEST(Migrate, FreshDatabaseEndsAtVersionFiveWithTheLogSchema) {
  auto db = Memory();
  auto set = EmbeddedSet();
  ASSERT_TRUE(set.has_value()) << set.error().message;
  // Six migrations end at version 5 because the numbering starts at 0.
  ASSERT_EQ(set->size(), 6u);
  ASSERT_TRUE(Apply(*db, *set).has_value());

  auto state = ReadState(*db).value();
  EXPECT_EQ(state.version, 5u);
  EXPECT_FALSE(state.dirty);

  auto objects = SchemaObjects(*db);
  for (const char* o : {"table:logs", "table:logs_fts", "table:saved_queries",
                        "table:schema_migrations", "index:version_unique", "index:idx_logs_source",
                        "index:idx_timestamp", "trigger:logs_ai", "trigger:logs_ad",
                        "trigger:logs_au"}) {
    EXPECT_TRUE(objects.contains(o)) << o;
  }
  auto cols = db->Query("SELECT name FROM pragma_table_info('logs') ORDER BY cid").value();
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_EQ(cols[0].Text("name"), "id");
  EXPECT_EQ(cols[1].Text("name"), "msg");
  EXPECT_EQ(cols[2].Text("name"), "timestamp");
  EXPECT_EQ(cols[3].Text("name"), "source");

  // Applying again changes nothing and succeeds.
  ASSERT_TRUE(Apply(*db, *set).has_value());
  EXPECT_EQ(SchemaObjects(*db), objects);
}

TEST(Migrate, DatabaseAtVersionFourGetsOnlyTheTimestampIndex) {
  auto db = Memory();
  auto set = EmbeddedSet().value();
  // The set is sorted by version, so its first five entries are versions 0 to 4.
  std::vector<Migration> upto4(set.begin(), set.begin() + 5);
  ASSERT_TRUE(Apply(*db, upto4).has_value());
  EXPECT_EQ(ReadState(*db)->version, 4u);
  auto before = SchemaObjects(*db);

  ASSERT_TRUE(Apply(*db, set).has_value());
  auto after = SchemaObjects(*db);
  std::set<std::string> added;
  for (auto& o : after)
    if (!before.contains(o)) added.insert(o);
  EXPECT_EQ(added, std::set<std::string>{"index:idx_timestamp"});
  EXPECT_EQ(ReadState(*db)->version, 5u);
}

TEST(Migrate, FailedMigrationLeavesTheVersionDirtyAndLaterRunsFail) {
  auto db = Memory();
  // In version 1 the first statement succeeds and the second fails, so table b would stay behind
  // if the two did not share a transaction.
  std::vector<Migration> set = {{0, "0_ok.up.sql", "CREATE TABLE a (x);"},
                                {1, "1_bad.up.sql", "CREATE TABLE b (x); SELECT nope FROM nowhere;"}};
  auto st = Apply(*db, set);
  ASSERT_FALSE(st.has_value());
  auto state = ReadState(*db).value();
  EXPECT_EQ(state.version, 1u);
  EXPECT_TRUE(state.dirty);
  // The failed version's statements were rolled back.
  EXPECT_FALSE(SchemaObjects(*db).contains("table:b"));
  // This run stops at the dirty check, before any migration is tried.
  auto again = Apply(*db, set);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message.find("Dirty database version 1"), std::string::npos);
}

TEST(Migrate, AProcessKilledHalfWayLeavesTheEarlierVersionAndTheNextRunAppliesIt) {
  const std::string path = ::testing::TempDir() + "/migrate-killed-" + std::to_string(getpid()) + ".db";
  std::remove(path.c_str());
  // The recursive query produces 200,000,000 rows inside a single insert, which keeps version 1's
  // transaction open when the signal arrives.
  std::vector<Migration> slow = {
      {0, "0_ok.up.sql", "CREATE TABLE a (x);"},
      {1, "1_slow.up.sql",
       "CREATE TABLE b (x); INSERT INTO b WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
       "SELECT i + 1 FROM c LIMIT 200000000) SELECT i FROM c;"}};
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = sql::Db::Open(path);
    if (!db) _exit(2);
    (void)Apply(**db, slow);
    // _exit leaves without running the parent's exit handlers or flushing stdio buffers copied by
    // the fork.
    _exit(0);
  }
  // Killed while version 1 runs (it takes many seconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Proves that the signal ended the child; a normal exit would mean that no migration was
  // interrupted.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto db = std::move(sql::Db::Open(path).value());
  auto state = ReadState(*db).value();
  // Version 0 had committed in its own transaction before version 1 began, so its clean row is
  // what remains.
  EXPECT_FALSE(state.dirty);
  EXPECT_EQ(state.version, 0u);
  // Version 0 is skipped as already applied. Creating table b succeeds only if the killed run's
  // own CREATE TABLE was rolled back.
  std::vector<Migration> fast = {slow[0], {1, "1_slow.up.sql", "CREATE TABLE b (x);"}};
  ASSERT_TRUE(Apply(*db, fast).has_value());
  state = ReadState(*db).value();
  EXPECT_EQ(state.version, 1u);
  EXPECT_FALSE(state.dirty);
  std::remove(path.c_str());
}

TEST(Migrate, TriggersKeepTheFullTextTableInStep) {
  auto db = Memory();
  ASSERT_TRUE(Apply(*db, EmbeddedSet().value()).has_value());
  ASSERT_TRUE(db->Run("INSERT INTO logs (msg) VALUES ('alpha beta')").has_value());
  // Only msg was inserted, so source and timestamp show the schema's defaults.
  auto row = db->QueryRow("SELECT source, timestamp FROM logs").value();
  EXPECT_EQ(row->Text("source"), "unknown");
  EXPECT_EQ(row->Int("timestamp"), 0);
  auto count = [&](const char* term) {
    return db->QueryRow("SELECT count(*) AS n FROM logs_fts WHERE logs_fts MATCH ?", {term})
        .value()
        ->Int("n");
  };
  EXPECT_EQ(count("alpha"), 1);
  // An update has to take the old terms out of the index as well as put the new ones in, so both
  // are counted.
  ASSERT_TRUE(db->Run("UPDATE logs SET msg = 'gamma'").has_value());
  EXPECT_EQ(count("alpha"), 0);
  EXPECT_EQ(count("gamma"), 1);
  ASSERT_TRUE(db->Run("DELETE FROM logs").has_value());
  EXPECT_EQ(count("gamma"), 0);
}

}  // namespace
}  // namespace qm::migrate
