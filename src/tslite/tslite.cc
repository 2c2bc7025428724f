/*
 * Keeps time series in SQLite, one table per series, over two connections to the same file:
 * inserts, batches and deletes use write_, while Select and MetricNames use read_. DB::Insert
 * acquires the write connection itself, whereas a Batch relies on the transaction it holds; both
 * then go through InsertLocked, which creates a missing table on first use. Close drops both
 * connections, and later reads and writes return the "database is closed" error.
 */
#include "tslite/tslite.h"

#include <fmt/format.h>

namespace qm::tslite {
namespace {

// Run on both connections: WAL is recorded in the database file, but the busy timeout and
// synchronous level belong to one connection.
constexpr const char* kPragmas[] = {"PRAGMA journal_mode=WAL;", "PRAGMA busy_timeout=10000;",
                                    "PRAGMA synchronous=NORMAL;"};

Result<std::unique_ptr<sql::Db>> OpenConnection(const std::string& path) {
  auto db = sql::Db::Open(path);
  if (!db) return db;
  for (const char* pragma : kPragmas) {
    if (auto st = (*db)->Exec(pragma); !st) return std::unexpected(st.error());
  }
  return db;
}

std::unexpected<Error> Closed() { return Fail("sql: database is closed"); }

}  // namespace

// SQL parameters can stand for values but not for table names, so a series name has to go into the
// statement text.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::unique_ptr<DB>> DB::OpenDB(const std::string& path) {
  auto w = OpenConnection(path);
  if (!w) return std::unexpected(w.error());
  auto r = OpenConnection(path);
  if (!r) return std::unexpected(r.error());
  return std::unique_ptr<DB>(new DB(std::move(*w), std::move(*r)));
}

// The caller must already hold the write connection, through Acquire or an open transaction.
Status DB::InsertLocked(std::string_view name, int64_t timestamp, double value) {
  const std::string ident = QuoteIdent(name);
  const std::string insert = "insert into " + ident + " values (?, ?)";
  auto run = [&]() -> Status {
    // Prepared once per series and connection: the scraper inserts into the same series
    // every few seconds.
    auto stmt = write_->Cached(insert);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->Bind(1, timestamp);
    (*stmt)->Bind(2, value);
    // The outcome is kept until after Reset, so the cached statement is ready for its next use
    // even when this step failed.
    auto done = (*stmt)->Step();
    (*stmt)->Reset();
    if (!done) return std::unexpected(done.error());
    return Ok();
  };
  auto st = run();
  // The missing table is recognised by its message text. A duplicate timestamp has another message
  // and returns here, without an attempt to create the table.
  if (st || st.error().message.find("no such table") == std::string::npos) return st;
  if (auto created =
          write_->Exec("create table " + ident + " (timestamp integer PRIMARY KEY, value real)");
      !created) {
    return created;
  }
  return run();
}

Status DB::Insert(std::string_view name, int64_t timestamp, double value) {
  if (!write_) return Closed();
  auto lock = write_->Acquire();
  return InsertLocked(name, timestamp, value);
}

Result<std::unique_ptr<Batch>> DB::BeginBatch() {
  if (!write_) return Closed();
  auto tx = sql::Transaction::Begin(*write_);
  if (!tx) return std::unexpected(tx.error());
  // The batch keeps a reference to this DB, which must therefore outlive it.
  return std::unique_ptr<Batch>(new Batch(*this, std::move(*tx)));
}

Status Batch::Insert(std::string_view name, int64_t timestamp, double value) {
  return db_.InsertLocked(name, timestamp, value);
}

Status Batch::Commit() { return tx_->Commit(); }

Result<std::vector<Metric>> DB::Select(std::string_view name, int64_t from, int64_t to) {
  if (!read_) return Closed();
  auto lock = read_->Acquire();
  auto stmt = read_->Prepare("select * from " + QuoteIdent(name) +
                             " where timestamp >= ? and timestamp <= ? order by timestamp");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->Bind(1, from);
  stmt->Bind(2, to);
  std::vector<Metric> out;
  while (true) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Columns 0 and 1 follow the order in InsertLocked's "create table"; "select *" depends on it.
    out.push_back({sqlite3_column_int64(stmt->raw(), 0), sqlite3_column_double(stmt->raw(), 1)});
  }
  return out;
}

Result<std::vector<std::string>> DB::MetricNames(std::vector<std::string>* partial) {
  if (!read_) return Closed();
  auto lock = read_->Acquire();
  auto stmt = read_->Prepare("SELECT name FROM sqlite_master WHERE type='table' order by name;");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> names;
  while (true) {
    auto row = stmt->Step();
    if (!row) {
      // Written only when a step fails; on success the caller's vector stays untouched.
      if (partial) *partial = std::move(names);
      return std::unexpected(row.error());
    }
    if (!*row) break;
    std::string name = stmt->ColumnText(0);
    if (name != "sqlite_sequence") names.push_back(std::move(name));
  }
  return names;
}

Result<int64_t> DB::DeleteBefore(int64_t cutoff) {
  if (!write_) return Closed();
  auto names = MetricNames();
  if (!names) return std::unexpected(names.error());
  int64_t removed = 0;
  // One series per transaction: the scraper's batch waits for at most one range delete.
  for (const auto& name : *names) {
    auto lock = write_->Acquire();
    auto n = write_->Run("delete from " + QuoteIdent(name) + " where timestamp < ?", {cutoff});
    // Ends the sweep: series handled earlier stay trimmed, but their count is not returned.
    if (!n) return std::unexpected(n.error());
    removed += *n;
  }
  return removed;
}

std::string DB::GetMetricType(const std::string& name) const {
  std::lock_guard lock(types_mu_);
  auto it = metricTypes_.find(name);
  return it == metricTypes_.end() ? "gauge" : it->second;
}

void DB::SetMetricType(const std::string& name, const std::string& kind) {
  std::lock_guard lock(types_mu_);
  metricTypes_[name] = kind;
}

Status DB::Close() {
  write_.reset();
  read_.reset();
  return Ok();
}

}  // namespace qm::tslite
