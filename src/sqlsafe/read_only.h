#pragma once
// Running SQL typed by the administrator so that no statement can change any database.
//
// Layers, each enough on its own for most statements:
//  1. OpenReadOnly: the connection is opened SQLITE_OPEN_READONLY with PRAGMA query_only,
//     defensive mode, untrusted schema, extension loading off and no ATTACH slots.
//  2. An authorizer (guard.h) that refuses writes, schema changes, ATTACH/DETACH,
//     transactions, savepoints, state-changing PRAGMAs, load_extension() and
//     fts3_tokenizer(), and allows every read (sqlite_master, FTS5 shadow tables,
//     json_each, PRAGMA data_version, read-only PRAGMAs such as table_info).
//  3. sqlite3_stmt_readonly() on the prepared statement: the only check that sees VACUUM
//     (VACUUM INTO writes a copy even through a read-only connection).
//  4. Exactly one statement: text after the first statement other than white space,
//     comments and semicolons is refused, so nothing can run after a harmless first one.
//
// Errors: every refusal is reported like a failed statement, with a message that starts
// with "statement refused: " followed by the reason, e.g.
//   "statement refused: the statement would change the database"
//   "statement refused: only one statement is allowed"
//   "statement refused: ATTACH and DETACH are not allowed"
//   "statement refused: transactions and savepoints are not allowed"
//   "statement refused: setting PRAGMA user_version is not allowed"
//   "statement refused: PRAGMA wal_checkpoint is not allowed"
//   "statement refused: the function load_extension() is not allowed"
// A statement that fails on its own gives SQLite's error text unchanged (e.g.
// "no such table: nope", "fts5: syntax error near ..."). A run stopped at its deadline
// fails with "statement interrupted: time limit reached"; one stopped by Limits::cancelled
// with "statement interrupted: cancelled".
//
// A text with no SQL in it (empty, white space, comments, lone semicolons) is not an error:
// it gives no columns and no rows.
//
// Thread safety: each call holds the Db's lock for the whole run (the streaming callbacks
// run under it too, so they must not use the same Db). Runs on one connection are
// serialised; use several read-only connections for parallel searches.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"

namespace qm::sqlsafe {

// Opens the database file read-only (it must exist) for statements typed by the
// administrator; works while another connection or process writes a WAL database (busy
// timeout 5 s). Every statement on the returned connection passes the authorizer, also
// those not run through RunReadOnly. Errors: "open <path>: <SQLite text>" and the like.
Result<std::unique_ptr<sql::Db>> OpenReadOnly(const std::string& path);

// How long a statement typed by the administrator may run when nothing else is configured.
inline constexpr std::chrono::seconds kDefaultStatementTimeout{30};

struct Limits {
  // Stop after this many rows (the result is then marked truncated); negative: no limit.
  int64_t max_rows = -1;
  // Interrupt the statement once this time has passed (checked every few thousand
  // virtual-machine steps); none: no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
  // Asked now and then (at most every 50 ms, while SQLite works): true interrupts the
  // statement, e.g. when the client that wants the rows has gone. May be empty.
  std::function<bool()> cancelled = nullptr;
  // A text or blob value longer than this is cut (at a character boundary) and ends in
  // kCutMark; 0: no limit.
  size_t max_cell_bytes = 0;
  // Stop once the values read so far pass this many bytes (the result is then marked
  // truncated; the row that passes it is kept); 0: no limit.
  size_t max_result_bytes = 0;

  // A deadline `timeout` from now.
  static Limits WithTimeout(std::chrono::steady_clock::duration timeout, int64_t max_rows = -1) {
    return Limits{max_rows, std::chrono::steady_clock::now() + timeout, nullptr, 0, 0};
  }
};

// What a value cut by Limits::max_cell_bytes ends in.
inline constexpr std::string_view kCutMark = "…cut";

struct QueryResult {
  std::vector<std::string> columns;           // in the statement's order; may repeat
  std::vector<std::string> decl_types;        // each column's declared type ("" for none)
  std::vector<std::vector<sql::Value>> rows;  // each with one value per column
  bool truncated = false;  // max_rows or max_result_bytes stopped the read early

  // Row i as a core Row (column names copied beside the values).
  sql::Row RowAt(size_t i) const;
};

// Runs exactly one read-only statement with no parameters and collects all its rows.
// ro_db must be a read-only connection (OpenReadOnly); any other gives
// "statement refused: the connection is not read-only".
Result<QueryResult> RunReadOnly(sql::Db& ro_db, std::string_view statement,
                                const Limits& limits = {});

// The streaming form, for results too large to hold (CSV export). on_columns (optional) is
// called once with the column names before any row, also when there are no rows; on_row
// once per row. A callback's error stops the run and is returned as it is. Neither is
// called for a text with no SQL in it.
struct RowSink {
  std::function<Status(const std::vector<std::string>& columns)> on_columns;
  std::function<Status(const std::vector<sql::Value>& values)> on_row;
  // Optional, called right after on_columns: the declared type of each column as the table
  // definition spells it ("" for an expression).
  std::function<Status(const std::vector<std::string>& decl_types)> on_decl_types = nullptr;
};
struct StreamStats {
  int64_t rows = 0;        // rows handed to on_row
  bool truncated = false;  // max_rows or max_result_bytes stopped the read early
};
Result<StreamStats> StreamReadOnly(sql::Db& ro_db, std::string_view statement, const RowSink& sink,
                                   const Limits& limits = {});

// Prepares the statement and applies every check above without running it (to vet a
// statement before it is stored, e.g. an alert rule). Ok for a text with no SQL in it.
Status CheckReadOnlyStatement(sql::Db& ro_db, std::string_view statement);

}  // namespace qm::sqlsafe
