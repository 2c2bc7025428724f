#pragma once
// A thin RAII layer over SQLite. Values are always bound, never spliced into SQL.
//
// Thread safety: a Db serialises every call on its connection with its own recursive mutex,
// so one Db may be shared by many threads (the main database's "pool of one"). Hold a
// Db::Lock (or a Transaction) to run several statements with nothing interleaved.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"

namespace qm::sql {

struct Null {
  bool operator==(const Null&) const = default;
};
using Value = std::variant<Null, int64_t, double, std::string>;

// One result row: column name → value, in column order.
struct Row {
  std::vector<std::string> columns;
  std::vector<Value> values;

  const Value* Get(std::string_view column) const;
  std::string Text(std::string_view column) const;  // NULL → ""; numbers formatted
  int64_t Int(std::string_view column) const;       // NULL/text → parsed or 0
};

std::string ValueToText(const Value& v);

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : stmt_(s) {}
  Stmt(Stmt&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  void Bind(int index, const Value& v);  // 1-based
  void BindAll(const std::vector<Value>& values);
  // true while a row is available, false when done.
  Result<bool> Step();
  void Reset();

  int ColumnCount() const;
  std::string ColumnName(int i) const;
  Value Column(int i) const;
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::string ColumnText(int i) const;
  bool ColumnIsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  Row CurrentRow() const;
  bool ReadOnly() const { return sqlite3_stmt_readonly(stmt_) != 0; }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  // flags: SQLITE_OPEN_* (default read-write-create). Sets nothing else.
  static Result<std::unique_ptr<Db>> Open(const std::string& path,
                                          int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  using Lock = std::unique_lock<std::recursive_mutex>;
  Lock Acquire() { return Lock(mu_); }

  // Runs one or more statements with no parameters (schema, PRAGMAs).
  Status Exec(std::string_view sql);
  // Runs one statement with bound values; returns the number of changed rows.
  Result<int64_t> Run(std::string_view sql, const std::vector<Value>& args = {});
  // Runs one statement and collects every row.
  Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& args = {});
  // The first row, or nullopt when there is none.
  Result<std::optional<Row>> QueryRow(std::string_view sql, const std::vector<Value>& args = {});
  // A fresh prepared statement (caller holds Acquire() while using it on a shared Db).
  Result<Stmt> Prepare(std::string_view sql);
  // A statement prepared once and kept for this connection; reset before it is returned.
  Result<Stmt*> Cached(const std::string& sql);

  int64_t LastInsertId() { return sqlite3_last_insert_rowid(db_); }
  sqlite3* raw() { return db_; }
  const std::string& path() const { return path_; }
  std::string ErrorMessage() const { return sqlite3_errmsg(db_); }

 private:
  Db(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
  std::recursive_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Stmt>> cache_;
};

// BEGIN … COMMIT holding the Db's lock; rolls back if not committed.
class Transaction {
 public:
  static Result<std::unique_ptr<Transaction>> Begin(Db& db, std::string_view mode = "BEGIN");
  Status Commit();
  ~Transaction();

 private:
  Transaction(Db& db, Db::Lock lock) : db_(db), lock_(std::move(lock)) {}
  Db& db_;
  Db::Lock lock_;
  bool done_ = false;
};

}  // namespace qm::sql
