#pragma once
// A small time-series store on one SQLite file: every series is a table of its own,
// (timestamp integer PRIMARY KEY, value real), one point per series and second.
//
// Series names are placed into SQL only as double-quoted identifiers with inner quotes
// doubled, so any name (also one taken from a URL) is only ever an identifier.
//
// Thread safety: a DB may be shared by any number of threads. Writes go through one
// connection and reads through another, so a page read never waits for the scraper's
// transaction (WAL). The kind map is guarded by its own mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"

namespace qm::tslite {

// One point as returned by reads.
struct Metric {
  int64_t Timestamp = 0;  // Unix seconds
  double Value = 0;
  bool operator==(const Metric&) const = default;
};

// `name` as a double-quoted SQL identifier ("a""b" for a"b).
std::string QuoteIdent(std::string_view name);

class DB;

// Several inserts in one transaction on the write connection; rolled back unless committed.
// Other writers wait until it ends. A failed insert does not end the batch.
class Batch {
 public:
  Status Insert(std::string_view name, int64_t timestamp, double value);
  Status Commit();

 private:
  friend class DB;
  Batch(DB& db, std::unique_ptr<sql::Transaction> tx) : db_(db), tx_(std::move(tx)) {}
  DB& db_;
  std::unique_ptr<sql::Transaction> tx_;
};

class DB {
 public:
  // Opens (creating when missing) the file and sets WAL, a 10 s busy timeout and
  // synchronous NORMAL; the first failing PRAGMA ends the open with its error.
  static Result<std::unique_ptr<DB>> OpenDB(const std::string& path);

  // Appends a point; creates the series' table when the insert fails with "no such table".
  // Any other failure (a second point in the same second) is returned unchanged.
  Status Insert(std::string_view name, int64_t timestamp, double value);

  // Starts a write transaction for many inserts.
  Result<std::unique_ptr<Batch>> BeginBatch();

  // Points with from <= timestamp <= to, ascending. "no such table" for an unknown series.
  Result<std::vector<Metric>> Select(std::string_view name, int64_t from, int64_t to);

  // Series names ascending (without sqlite_sequence). On a read error the names gathered
  // so far are returned in `partial` when given.
  Result<std::vector<std::string>> MetricNames(std::vector<std::string>* partial = nullptr);

  // Removes every point older than `cutoff` (Unix seconds) from every series; returns the
  // number of points removed.
  Result<int64_t> DeleteBefore(int64_t cutoff);

  // "gauge" when nothing is recorded for the series since the store was opened.
  std::string GetMetricType(const std::string& name) const;
  void SetMetricType(const std::string& name, const std::string& kind);

  Status Close();

 private:
  friend class Batch;
  DB(std::unique_ptr<sql::Db> w, std::unique_ptr<sql::Db> r)
      : write_(std::move(w)), read_(std::move(r)) {}
  Status InsertLocked(std::string_view name, int64_t timestamp, double value);

  std::unique_ptr<sql::Db> write_;
  std::unique_ptr<sql::Db> read_;
  mutable std::mutex types_mu_;
  std::map<std::string, std::string, std::less<>> metricTypes_;
};

}  // namespace qm::tslite
