#include "sqlsafe/read_only.h"

#include <limits>
#include <utility>

#include "sqlsafe/guard.h"

namespace qm::sqlsafe {
namespace {

constexpr std::string_view kRefused = "statement refused: ";
constexpr int kBusyTimeoutMs = 5000;
// Virtual-machine steps between deadline checks: small enough to stop within
// milliseconds, large enough that the clock read costs nothing measurable.
constexpr int kProgressSteps = 10000;
constexpr auto kCancelCheckEvery = std::chrono::milliseconds(50);

// True when the text holds nothing SQLite would run: white space, comments, semicolons.
// Mirrors SQLite's tokenizer for these (an unterminated block comment runs to the end).
bool OnlyBlank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t nl = s.find('\n', i);
      if (nl == std::string_view::npos) return true;
      i = nl + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else {
      return false;  // anything else, a NUL byte included, is more SQL
    }
  }
  return true;
}

// For the length of one run: the guard with a context that records the refusal reason,
// and the deadline's progress handler. The destructor leaves the connection as
// OpenReadOnly set it (guard installed, no handler).
class RunScope {
 public:
  RunScope(sqlite3* db, const Limits& limits)
      : db_(db), deadline_(limits.deadline), cancelled_(limits.cancelled) {
    InstallGuard(db_, &ctx_);
    if (deadline_ || cancelled_) {
      sqlite3_progress_handler(db_, kProgressSteps, &RunScope::Progress, this);
    }
  }
  ~RunScope() {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    InstallGuard(db_, nullptr);
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  // True (and remembered for Failure) once the deadline has passed.
  bool Expired() {
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) interrupted_ = true;
    return interrupted_;
  }

  // The error for a failed prepare or step: our reason when the guard or the deadline
  // caused it, SQLite's text otherwise.
  Error Failure() const {
    if (!ctx_.refusal.empty()) return Error(std::string(kRefused) + ctx_.refusal);
    if (interrupted_) return Error("statement interrupted: time limit reached");
    if (cancelled_run_) return Error("statement interrupted: cancelled");
    return Error(sqlite3_errmsg(db_));
  }

 private:
  static int Progress(void* self) {
    auto* s = static_cast<RunScope*>(self);
    auto now = std::chrono::steady_clock::now();
    if (s->deadline_ && now >= *s->deadline_) {
      s->interrupted_ = true;
      return 1;
    }
    if (s->cancelled_ && now >= s->next_cancel_check_) {
      s->next_cancel_check_ = now + kCancelCheckEvery;
      if (s->cancelled_()) {
        s->cancelled_run_ = true;
        return 1;
      }
    }
    return 0;
  }

  sqlite3* db_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::function<bool()> cancelled_;
  std::chrono::steady_clock::time_point next_cancel_check_{};
  GuardContext ctx_;
  bool interrupted_ = false;
  bool cancelled_run_ = false;
};

// Checked before a RunScope is made, so that a read-write connection is left untouched.
Status CheckConnection(sqlite3* db) {
  if (sqlite3_db_readonly(db, "main") != 1) {
    return Fail(std::string(kRefused) + "the connection is not read-only");
  }
  return Ok();
}

// Prepares the one statement of the text and applies every check. An empty Stmt (raw()
// null) means the text holds no SQL.
Result<sql::Stmt> PrepareChecked(sqlite3* db, std::string_view text, const RunScope& scope) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail("statement too long");
  }
  const char* p = text.data();
  const char* end = text.data() + text.size();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // Leading empty statements (";") prepare to nothing; step past them.
  while (p < end) {
    if (sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &raw, &tail) != SQLITE_OK) {
      return std::unexpected(scope.Failure());
    }
    if (raw != nullptr || tail == nullptr || tail <= p) break;
    p = tail;
  }
  sql::Stmt stmt(raw);
  if (raw == nullptr) return stmt;
  if (!OnlyBlank(std::string_view(tail, static_cast<size_t>(end - tail)))) {
    return Fail(std::string(kRefused) + "only one statement is allowed");
  }
  // The authorizer never sees VACUUM; this is what stops VACUUM INTO.
  if (!sqlite3_stmt_readonly(raw)) {
    return Fail(std::string(kRefused) + "the statement would change the database");
  }
  return stmt;
}

Status SetConfig(sqlite3* db, int op, int value, std::string_view what) {
  int out = -1;
  if (sqlite3_db_config(db, op, value, &out) != SQLITE_OK || out != value) {
    return Failf("read-only connection: cannot set {}", what);
  }
  return Ok();
}

}  // namespace

sql::Row QueryResult::RowAt(size_t i) const { return sql::Row{columns, rows.at(i)}; }

Result<std::unique_ptr<sql::Db>> OpenReadOnly(const std::string& path) {
  auto db = sql::Db::Open(path, SQLITE_OPEN_READONLY);
  if (!db) return std::unexpected(db.error());
  sqlite3* h = (*db)->raw();
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  // Also disables the SQL function load_extension().
  if (auto st = SetConfig(h, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, "extension loading"); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = SetConfig(h, SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive mode"); !st) {
    return std::unexpected(st.error());
  }
  // Functions with side effects may not run from inside views or triggers.
  if (auto st = SetConfig(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "untrusted schema"); !st) {
    return std::unexpected(st.error());
  }
  // No ATTACH even if the authorizer were gone; this also stops VACUUM INTO, which attaches
  // its target internally.
  sqlite3_limit(h, SQLITE_LIMIT_ATTACHED, 0);
  if (auto st = (*db)->Exec("PRAGMA query_only = 1"); !st) {
    return Failf("read-only connection: {}", st.error().message);
  }
  InstallGuard(h, nullptr);
  return std::move(*db);
}

namespace {

// Column i of the current row, a text or blob longer than max_bytes (when set) cut to it.
sql::Value ColumnWithin(const sql::Stmt& stmt, int i, size_t max_bytes) {
  sqlite3_stmt* s = stmt.raw();
  const int type = sqlite3_column_type(s, i);
  if (max_bytes == 0 || (type != SQLITE_TEXT && type != SQLITE_BLOB)) return stmt.Column(i);
  // The pointer first, then the length, as SQLite asks (the length may follow a conversion).
  const char* p = type == SQLITE_TEXT ? reinterpret_cast<const char*>(sqlite3_column_text(s, i))
                                      : static_cast<const char*>(sqlite3_column_blob(s, i));
  const auto n = static_cast<size_t>(sqlite3_column_bytes(s, i));
  if (n <= max_bytes) return std::string(p ? p : "", p ? n : 0);
  size_t keep = max_bytes;
  while (keep > 0 && (static_cast<unsigned char>(p[keep]) & 0xC0) == 0x80) --keep;
  std::string cut(p, keep);
  cut += kCutMark;
  return cut;
}

size_t ValueBytes(const sql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return s->size();
  return 8;
}

}  // namespace

Result<StreamStats> StreamReadOnly(sql::Db& ro_db, std::string_view statement, const RowSink& sink,
                                   const Limits& limits) {
  auto lock = ro_db.Acquire();
  sqlite3* h = ro_db.raw();
  if (auto st = CheckConnection(h); !st) return std::unexpected(st.error());
  RunScope scope(h, limits);
  auto stmt = PrepareChecked(h, statement, scope);
  if (!stmt) return std::unexpected(stmt.error());
  StreamStats stats;
  if (stmt->raw() == nullptr) return stats;

  const int n = stmt->ColumnCount();
  std::vector<std::string> columns;
  columns.reserve(n);
  for (int i = 0; i < n; ++i) columns.push_back(stmt->ColumnName(i));
  if (sink.on_columns) {
    if (auto st = sink.on_columns(columns); !st) return std::unexpected(st.error());
  }
  if (sink.on_decl_types) {
    std::vector<std::string> types;
    types.reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* t = sqlite3_column_decltype(stmt->raw(), i);
      types.emplace_back(t ? t : "");
    }
    if (auto st = sink.on_decl_types(types); !st) return std::unexpected(st.error());
  }
  std::vector<sql::Value> values(n);
  size_t result_bytes = 0;
  for (;;) {
    int rc = sqlite3_step(stmt->raw());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(scope.Failure());
    if (limits.max_rows >= 0 && stats.rows >= limits.max_rows) {
      stats.truncated = true;
      break;
    }
    // The deadline also covers time spent in on_row (a client that reads slowly).
    if (scope.Expired()) return std::unexpected(scope.Failure());
    size_t row_bytes = 0;
    for (int i = 0; i < n; ++i) {
      values[i] = ColumnWithin(*stmt, i, limits.max_cell_bytes);
      row_bytes += ValueBytes(values[i]);
    }
    if (sink.on_row) {
      if (auto st = sink.on_row(values); !st) return std::unexpected(st.error());
    }
    ++stats.rows;
    result_bytes += row_bytes;
    if (limits.max_result_bytes > 0 && result_bytes >= limits.max_result_bytes) {
      // More rows may follow: say so, as for max_rows.
      stats.truncated = sqlite3_step(stmt->raw()) == SQLITE_ROW;
      break;
    }
  }
  return stats;
}

Result<QueryResult> RunReadOnly(sql::Db& ro_db, std::string_view statement, const Limits& limits) {
  QueryResult out;
  RowSink sink;
  sink.on_columns = [&](const std::vector<std::string>& columns) {
    out.columns = columns;
    return Ok();
  };
  sink.on_decl_types = [&](const std::vector<std::string>& types) {
    out.decl_types = types;
    return Ok();
  };
  sink.on_row = [&](const std::vector<sql::Value>& values) {
    out.rows.push_back(values);
    return Ok();
  };
  auto stats = StreamReadOnly(ro_db, statement, sink, limits);
  if (!stats) return std::unexpected(stats.error());
  out.truncated = stats->truncated;
  return out;
}

Status CheckReadOnlyStatement(sql::Db& ro_db, std::string_view statement) {
  auto lock = ro_db.Acquire();
  if (auto st = CheckConnection(ro_db.raw()); !st) return st;
  RunScope scope(ro_db.raw(), Limits{});
  auto stmt = PrepareChecked(ro_db.raw(), statement, scope);
  if (!stmt) return std::unexpected(stmt.error());
  return Ok();
}

}  // namespace qm::sqlsafe
