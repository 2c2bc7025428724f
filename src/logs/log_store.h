#pragma once
// The per-source log store: the SQLite file qm-data/<token>/logs.db with the schema of the
// embedded migrations (table logs, FTS5 table logs_fts kept in step by triggers).
//
// A LogStore is the handle the log-store registry keeps for one source: one writer connection
// (used by the source's queue worker and by whatever deletes lines) and a small pool of read
// connections (searches, pages, counts). The store runs in WAL mode with a busy timeout on
// every connection, so a long search never blocks the writer and a commit does not fail
// because a reader is active; the writer commits with synchronous=FULL (see StoreOptions).
// The file stays an ordinary SQLite database: the stock sqlite3 shell reads and searches it.
//
// Thread safety: every method may be called from any thread. Writer() hands out the writer
// connection to one caller at a time; Reader() hands each caller a connection of its own.
// Close() waits for the writer's current user, refuses new leases, and closes read
// connections as their leases end.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "logs/log_insert.h"

namespace qm::logs {

struct StoreOptions {
  int busy_timeout_ms = 5000;
  // synchronous= of the writer connection. FULL syncs the WAL at each commit, so a commit
  // that returned survives a power loss too; the queue worker removes a batch from its queue
  // right after the commit, so a commit that a power loss could undo would lose the batch.
  // With hundreds to thousands of lines per transaction the one sync per commit costs too
  // little to measure. Read connections use NORMAL (they write nothing).
  std::string writer_synchronous = "FULL";
  // Page cache of the writer connection in KiB: the FTS5 index b-trees the inserts touch stay
  // in memory, which speeds up inserts into a large store noticeably.
  int writer_cache_kib = 64 * 1024;
  // FTS5 'automerge' for the store's logs_fts (0 = leave the store's setting alone). FTS5
  // merges index segments once this many have gathered on one level; its default, 4, merges
  // more often than an append-only log needs. 8 stored about 10% more lines per CPU-second in
  // bench/ingest, and costs a search a tenth of a millisecond more at a million lines. Kept in
  // the FTS5 table's own config table, which stock SQLite understands: no format change.
  int fts_automerge = 8;
  // Read connections kept open between uses.
  size_t max_idle_readers = 4;
  // How the queue worker's batches are written: rows per INSERT statement (see log_insert.h).
  InsertForm insert_form{};
};

class LogStore : public std::enable_shared_from_this<LogStore> {
 public:
  // Opens the writer connection on an existing store file (see EnsureLogDB) and sets the
  // connection settings above.
  static Result<std::shared_ptr<LogStore>> Open(const std::string& path, StoreOptions options = {});
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  // Exclusive use of the writer connection while the lease lives.
  class WriterLease {
   public:
    sql::Db& db() { return *db_; }
    sql::Db* operator->() { return db_; }

   private:
    friend class LogStore;
    WriterLease(std::unique_lock<std::mutex> lock, sql::Db* db) : lock_(std::move(lock)), db_(db) {}
    std::unique_lock<std::mutex> lock_;
    sql::Db* db_;
  };
  // Fails once the store is closed.
  Result<WriterLease> Writer();

  // A read connection (query_only) of the caller's own; it goes back to the pool when the
  // lease ends. The lease keeps the store object alive.
  class ReaderLease {
   public:
    ReaderLease(ReaderLease&& o) noexcept : store_(std::move(o.store_)), db_(std::move(o.db_)) {}
    ReaderLease& operator=(ReaderLease&&) = delete;
    ~ReaderLease();
    sql::Db& db() { return *db_; }
    sql::Db* operator->() { return db_.get(); }

   private:
    friend class LogStore;
    ReaderLease(std::shared_ptr<LogStore> store, std::unique_ptr<sql::Db> db)
        : store_(std::move(store)), db_(std::move(db)) {}
    std::shared_ptr<LogStore> store_;  // keeps the store alive while the lease is out
    std::unique_ptr<sql::Db> db_;
  };
  // Fails once the store is closed or when a connection cannot be opened.
  Result<ReaderLease> Reader();

  // Waits for the writer's current lease, then closes every connection not in use; leased
  // read connections close when their lease ends. Afterwards Writer() and Reader() fail.
  // Idempotent.
  void Close();
  bool closed() const;

  const std::string& path() const { return path_; }
  const StoreOptions& options() const { return options_; }

 private:
  LogStore(std::string path, StoreOptions options) : path_(std::move(path)), options_(options) {}
  Result<std::unique_ptr<sql::Db>> OpenReader();
  void Return(std::unique_ptr<sql::Db> db);

  const std::string path_;
  const StoreOptions options_;

  std::mutex writer_mu_;
  std::unique_ptr<sql::Db> writer_;  // null once closed

  mutable std::mutex pool_mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<sql::Db>> idle_;
};

// Creates the store at `path` when missing (parent directories with mode 0755), brings its
// schema to the newest embedded migration and opens it.
Result<std::shared_ptr<LogStore>> EnsureLogDB(const std::string& path, StoreOptions options = {});

// "select count(ROWID) from <table>;" — `table` is a fixed name from code, never a request value.
Result<int64_t> RowCount(LogStore& store, const std::string& table);
// Pages of the main database file times the page size (the WAL file is not counted).
Result<uint64_t> UsedSpace(LogStore& store);

struct LogSourceDBInfo {
  int64_t LogCount = 0;
  uint64_t UsedBytes = 0;
};
// RowCount of logs, then UsedSpace. On failure the error comes with the partial figures:
// count 0 and bytes 0 when counting fails, the count and bytes 0 when measuring fails.
struct LogSourceDBInfoResult {
  LogSourceDBInfo info;
  Status status;
};
LogSourceDBInfoResult GetLogSourceDBInfo(LogStore& store);

}  // namespace qm::logs
