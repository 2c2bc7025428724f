#pragma once
// SQL formatting for the SQL editor (/_sql_pretty): SQLite decides whether the text
// parses, a SELECT comes back pretty-printed (layout.h), anything else unchanged.
//
// Parsing: the text is prepared (never run) by SQLite against an in-memory database with
// the log store's schema (tables logs, logs_fts, saved_queries, from the embedded
// migrations). PRAGMAs are compiled as no-ops there, so that preparing one cannot change
// process-wide settings such as the heap limit. Errors that only say a name is unknown to
// that schema ("no such table: …", "no such column: …", "no such function: …" and the
// like) do not make the text unparsable: SQLite reports them after the whole statement
// has been read, and the administrator's statements may name tables of other databases.
//
// Results:
//  - kUnparsable: a syntax error, an empty text (white space and comments only), more than
//    one statement, a NUL byte, or a text over kMaxFormatBytes; `text` is the input
//    unchanged and `error` says why (SQLite's message for a syntax error).
//  - kSelect: a query (its first keyword is SELECT or VALUES, or WITH leading to a SELECT,
//    and SQLite calls it read-only; EXPLAIN is not a query here); `text` is its pretty form
//    (PrettyPrint) when SQLite reads that the same as the input, otherwise its canonical
//    form (CanonicalSQL) under the same check, otherwise the input.
//  - kOther: any other statement (UPDATE, CREATE, PRAGMA, …); `text` is the input unchanged.
//
// Thread safety: a Formatter may be used from many threads at once (its connection is
// serialised by its own lock).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"

namespace qm::sqlfmt {

inline constexpr size_t kMaxFormatBytes = 256 * 1024;

enum class StatementKind { kSelect, kOther, kUnparsable };

struct Formatted {
  StatementKind kind = StatementKind::kUnparsable;
  std::string text;
  std::string error;  // kUnparsable only
};

class Formatter {
 public:
  // Builds the in-memory schema; fails only if the embedded migrations are missing or bad.
  static Result<std::unique_ptr<Formatter>> Create();

  Formatted Format(std::string_view sql) const;

 private:
  explicit Formatter(std::unique_ptr<sql::Db> db) : db_(std::move(db)) {}
  std::unique_ptr<sql::Db> db_;
};

// One-off form: builds a Formatter for this call only (about a millisecond); keep a
// Formatter to format often.
Result<Formatted> PrettySQL(std::string_view sql);

}  // namespace qm::sqlfmt
