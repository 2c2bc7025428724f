/*
 * Opens a SQLite log file and shares it out through leases: one writer connection guarded by
 * writer_mu_, and read connections pooled in idle_ under pool_mu_. EnsureLogDB prepares directory
 * and schema before Open, which applies the connection settings and checks them. A reader lease
 * takes an idle connection or opens a new one, and its destructor hands it back through Return.
 * Close empties the pool first and then waits for the writer; the two mutexes are never held
 * together. The free functions at the end measure a store through ordinary reader leases.
 */
#include "logs/log_store.h"

#include <filesystem>

#include "core/log.h"
#include "core/migrate.h"
#include "diskqueue/fs.h"

namespace qm::logs {
namespace {

Status Pragmas(sql::Db& db, const StoreOptions& o, bool writer) {
  // WAL: readers never block the writer nor the writer them; the busy timeout covers the
  // short moments SQLite still needs exclusive access (checkpoints, recovery).
  std::string sql = fmt::format("PRAGMA busy_timeout={};", o.busy_timeout_ms);
  if (writer) {
    // The journal mode is stored in the database file, so setting it on the writer is enough; read
    // connections find the file already in WAL mode.
    sql += "PRAGMA journal_mode=WAL;";
    sql += "PRAGMA journal_size_limit=67108864;";
    // A negative cache_size is read as KiB, a positive one as pages: the default 65536 becomes
    // -65536, that is 64 MiB.
    sql += fmt::format("PRAGMA cache_size=-{};", o.writer_cache_kib);
    // The pragma takes a keyword only; anything else is refused rather than spliced.
    const std::string& sync = o.writer_synchronous;
    if (sync != "FULL" && sync != "NORMAL" && sync != "EXTRA" && sync != "OFF") {
      return Failf("invalid synchronous setting {}", sync);
    }
    sql += "PRAGMA synchronous=" + sync + ";";
  } else {
    sql += "PRAGMA query_only=1;PRAGMA synchronous=NORMAL;";
  }
  return db.Exec(sql);
}

}  // namespace

Result<std::shared_ptr<LogStore>> LogStore::Open(const std::string& path, StoreOptions options) {
  // Without SQLITE_OPEN_CREATE a missing file is an error here, not a new empty database.
  auto db = sql::Db::Open(path, SQLITE_OPEN_READWRITE);
  if (!db) return std::unexpected(db.error());
  if (auto st = Pragmas(**db, options, true); !st) {
    return Failf("log store {}: {}", path, st.error().message);
  }
  // SQLite can leave the old journal mode in place without reporting an error, so the mode in
  // force is read back.
  if (auto mode = (*db)->QueryRow("PRAGMA journal_mode;"); !mode || !*mode ||
                                                           (*mode)->Text("journal_mode") != "wal") {
    return Failf("log store {}: could not switch to WAL mode", path);
  }
  if (options.fts_automerge > 0) {
    // FTS5 takes an insert into the column named after the table as a command: this changes a
    // setting and adds no row.
    auto st = (*db)->Run("INSERT INTO logs_fts(logs_fts, rank) VALUES('automerge', ?)",
                         {int64_t{options.fts_automerge}});
    if (!st) return Failf("log store {}: automerge: {}", path, st.error().message);
  }
  std::shared_ptr<LogStore> store(new LogStore(path, options));
  store->writer_ = std::move(*db);
  return store;
}

LogStore::~LogStore() { Close(); }

Result<LogStore::WriterLease> LogStore::Writer() {
  std::unique_lock lock(writer_mu_);
  if (!writer_) return Failf("log store {} is closed", path_);
  // The held lock moves into the lease, so writer_mu_ stays locked until the lease ends. It is not
  // recursive: a thread holding a lease must not call Writer() or Close().
  return WriterLease(std::move(lock), writer_.get());
}

Result<std::unique_ptr<sql::Db>> LogStore::OpenReader() {
  auto db = sql::Db::Open(path_, SQLITE_OPEN_READWRITE);
  if (!db) return std::unexpected(db.error());
  if (auto st = Pragmas(**db, options_, false); !st) {
    return Failf("log store {}: {}", path_, st.error().message);
  }
  return std::move(*db);
}

Result<LogStore::ReaderLease> LogStore::Reader() {
  {
    std::lock_guard lock(pool_mu_);
    if (closed_) return Failf("log store {} is closed", path_);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return ReaderLease(shared_from_this(), std::move(db));
    }
  }
  // Opening is file I/O: done without the pool lock.
  auto db = OpenReader();
  if (!db) return std::unexpected(db.error());
  // A Close() during the open goes unnoticed here; the lease still works, and Return drops its
  // connection because closed_ is set.
  return ReaderLease(shared_from_this(), std::move(*db));
}

void LogStore::Return(std::unique_ptr<sql::Db> db) {
  std::lock_guard lock(pool_mu_);
  if (closed_ || idle_.size() >= options_.max_idle_readers) return;  // db closes here
  idle_.push_back(std::move(db));
}

LogStore::ReaderLease::~ReaderLease() {
  // A moved-from lease has null pointers and returns nothing. Members outlive this body, so store_
  // keeps the store alive during the call.
  if (store_ && db_) store_->Return(std::move(db_));
}

void LogStore::Close() {
  // Connections are swapped into this local so that they close after pool_mu_ is released.
  std::vector<std::unique_ptr<sql::Db>> idle;
  {
    std::lock_guard lock(pool_mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  idle.clear();
  std::lock_guard lock(writer_mu_);
  writer_.reset();
}

bool LogStore::closed() const {
  std::lock_guard lock(pool_mu_);
  return closed_;
}

Result<std::shared_ptr<LogStore>> EnsureLogDB(const std::string& path, StoreOptions options) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = diskqueue::MakeDirs(dir, 0755); !st) return std::unexpected(st.error());
  }
  // Must come before Open, whose automerge setting needs the logs_fts table to exist.
  if (auto st = migrate::ApplyToFile(path); !st) return std::unexpected(st.error());
  return LogStore::Open(path, options);
}

Result<int64_t> RowCount(LogStore& store, const std::string& table) {
  auto r = store.Reader();
  if (!r) return std::unexpected(r.error());
  auto row = r->db().QueryRow(fmt::format("select count(ROWID) from {};", table));
  if (!row) return std::unexpected(row.error());
  if (!*row) return int64_t{0};
  // The result column has no alias, so its name is taken from the row itself.
  return (*row)->values.empty() ? 0 : (*row)->Int((*row)->columns[0]);
}

Result<uint64_t> UsedSpace(LogStore& store) {
  auto r = store.Reader();
  if (!r) return std::unexpected(r.error());
  auto row = r->db().QueryRow(
      "SELECT page_count * page_size as size FROM pragma_page_count(), pragma_page_size();");
  if (!row) return std::unexpected(row.error());
  if (!*row) return uint64_t{0};
  return static_cast<uint64_t>((*row)->Int("size"));
}

LogSourceDBInfoResult GetLogSourceDBInfo(LogStore& store) {
  LogSourceDBInfoResult out;
  auto count = RowCount(store, "logs");
  if (!count) {
    out.status = std::unexpected(count.error());
    return out;
  }
  out.info.LogCount = *count;
  auto bytes = UsedSpace(store);
  if (!bytes) {
    out.status = std::unexpected(bytes.error());
    return out;
  }
  out.info.UsedBytes = *bytes;
  return out;
}

}  // namespace qm::logs
