/*
 * Runs LogStore against real SQLite files under data_dir_, each test building its own store with
 * EnsureLogDB. Together they check the schema and connection settings, the reported size, a write
 * during an open read, and what leases do after Close.
 */
#include "logs/log_store.h"

#include <gtest/gtest.h>

#include "core/migrate.h"
#include "logs/test_env.h"

namespace qm::logs {
namespace {

using testing::LogServiceTest;
namespace fs = std::filesystem;
using LogStoreTest = LogServiceTest;

TEST_F(LogStoreTest, EnsureLogDBBuildsTheSchemaInWalMode) {
  std::string path = data_dir_ + "/tok/logs.db";
  auto store = EnsureLogDB(path);
  ASSERT_TRUE(store) << store.error().message;
  // Compared for equality under the mask, so an extra permission bit fails as well as a missing
  // one.
  EXPECT_EQ(fs::status(fs::path(path).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  auto r = (*store)->Reader();
  ASSERT_TRUE(r);
  auto state = migrate::ReadState(r->db());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, 5u);
  EXPECT_FALSE(state->dirty);
  EXPECT_EQ((*r->db().QueryRow("PRAGMA journal_mode"))->Text("journal_mode"), "wal");
  for (const char* name : {"logs", "logs_fts", "idx_timestamp", "idx_logs_source", "logs_ai"}) {
    auto row = r->db().QueryRow("SELECT 1 FROM sqlite_master WHERE name = ?", {std::string(name)});
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->has_value()) << name;
  }
  {
    auto w = (*store)->Writer();
    ASSERT_TRUE(w);
    // synchronous belongs to the connection, not the file, so it has to be read through the writer
    // lease.
    EXPECT_EQ((*w->db().QueryRow("PRAGMA synchronous"))->Int("synchronous"), 2);  // FULL
  }
  // The value starts with a valid keyword, so only a comparison of the whole string refuses it.
  EXPECT_FALSE(EnsureLogDB(data_dir_ + "/t2/logs.db", {.writer_synchronous = "FULL; DROP TABLE logs"}));
  // Read connections cannot write.
  EXPECT_FALSE(r->db().Run("INSERT INTO logs (source, timestamp, msg) VALUES ('t', 1, 'x')"));
}

TEST_F(LogStoreTest, InfoOfAnEmptyStoreIsZeroRowsAndTheFileSize) {
  auto store = EnsureLogDB(data_dir_ + "/tok/logs.db");
  ASSERT_TRUE(store);
  auto info = GetLogSourceDBInfo(**store);
  ASSERT_TRUE(info.status) << info.status.error().message;
  EXPECT_EQ(info.info.LogCount, 0);
  auto r = (*store)->Reader();
  int64_t pages = (*r->db().QueryRow("PRAGMA page_count"))->Int("page_count");
  int64_t size = (*r->db().QueryRow("PRAGMA page_size"))->Int("page_size");
  // With no rows the file still holds the schema's pages, hence a size above zero.
  EXPECT_EQ(info.info.UsedBytes, static_cast<uint64_t>(pages * size));
  EXPECT_GT(info.info.UsedBytes, 0u);
}

TEST_F(LogStoreTest, AReaderInTheMiddleOfAQueryDoesNotBlockTheWriter) {
  // The short timeout makes a blocked writer fail after 100 ms instead of the default 5 seconds.
  auto store = EnsureLogDB(data_dir_ + "/tok/logs.db", {.busy_timeout_ms = 100});
  ASSERT_TRUE(store);
  {
    // This scope must end the lease, since the same thread asks for the writer again below.
    auto w = (*store)->Writer();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->db().Exec("INSERT INTO logs (source, timestamp, msg) VALUES ('t',1,'a'),('t',2,'b')"));
  }
  auto r = (*store)->Reader();
  ASSERT_TRUE(r);
  auto stmt = r->db().Prepare("SELECT msg FROM logs ORDER BY id");
  ASSERT_TRUE(stmt);
  // Two rows are stored and one is stepped, so the statement stays unfinished and keeps its
  // snapshot.
  ASSERT_TRUE(*stmt->Step());  // a read transaction is open now
  auto w = (*store)->Writer();
  ASSERT_TRUE(w);
  // BEGIN IMMEDIATE takes the write lock at once, so a conflict would show here, before the
  // insert.
  auto tx = sql::Transaction::Begin(w->db(), "BEGIN IMMEDIATE");
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(w->db().Run("INSERT INTO logs (source, timestamp, msg) VALUES ('t', 3, 'c')"));
  EXPECT_TRUE((*tx)->Commit());
}

TEST_F(LogStoreTest, CloseRefusesNewLeasesAndOutstandingReadersFinish) {
  auto store = EnsureLogDB(data_dir_ + "/tok/logs.db");
  ASSERT_TRUE(store);
  // A leased connection is not in idle_, so Close() does not touch it.
  auto r = (*store)->Reader();
  ASSERT_TRUE(r);
  (*store)->Close();
  EXPECT_TRUE((*store)->closed());
  EXPECT_FALSE((*store)->Writer());
  EXPECT_FALSE((*store)->Reader());
  // The lease taken before still works until it ends.
  EXPECT_TRUE(r->db().QueryRow("SELECT count(*) FROM logs"));
  // RowCount takes a new lease, so it fails even while r is still usable.
  EXPECT_FALSE(RowCount(**store, "logs"));
}

}  // namespace
}  // namespace qm::logs
