#pragma once
// Writing log lines into a store's `logs` table with few statements.
//
// The store's AFTER INSERT trigger fills logs_fts, and a statement that fires a trigger runs
// inside a statement savepoint, at which FTS5 writes its pending terms out as a new index
// segment. One row per INSERT therefore makes one tiny segment per line, and merging those
// segments was most of the cost of ingest. Many rows per statement make one segment per
// statement. Tables, triggers and FTS5 options are untouched: only the statement form changes,
// so the stock sqlite3 shell still reads, searches and inserts into the store as before.
// docs/ingest-pipeline.md has the measurements behind the forms and the default.
//
// Thread safety: the caller holds the connection (the store's writer lease).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"

namespace qm::logs {

// One line to insert; the texts must stay valid for the call.
struct LogRow {
  std::string_view source;
  int64_t timestamp = 0;
  std::string_view msg;
};

struct InsertForm {
  enum class Kind {
    // insert into logs (source, timestamp, msg) values (?,?,?),(?,?,?),… with
    // `rows_per_statement` rows (the last statement of a call takes the rest).
    kValues,
    // insert into logs (source, timestamp, msg) select ?, ?, value from json_each(?): one
    // statement per run of rows with the same source and timestamp, the messages bound as one
    // JSON array text. Kept for the benchmark's comparison; the server uses kValues.
    kJsonEach,
  };
  Kind kind = Kind::kValues;
  // Rows per kValues statement; 1 is the one-row-per-statement form. Capped by SQLite's
  // variable limit (three variables a row).
  size_t rows_per_statement = 1024;
};

struct InsertOutcome {
  int64_t inserted = 0;
  int64_t rejected = 0;  // rows the store refused, each logged
};

// Inserts `rows`, in order, inside the transaction the caller has open on `db`. A statement
// that fails while the transaction stays open is rolled back by SQLite on its own and its
// rows are inserted again one per statement, so only the rows the store refuses are left out;
// each of those is logged ("ERROR rejected log line …" with its position, timestamp and the
// error). Fails when an error rolled the whole transaction back (disk full, I/O error): then
// nothing of the transaction is stored and the caller must not commit or go on.
Result<InsertOutcome> InsertLogRows(sql::Db& db, std::span<const LogRow> rows,
                                    const InsertForm& form = {});

// The one-row statement (the fallback, and the form the store had before multi-row inserts).
inline constexpr const char* kInsertOneLogSql =
    "insert into logs (source, timestamp, msg)\n\t\tvalues ($1, $2, $3)";

}  // namespace qm::logs
